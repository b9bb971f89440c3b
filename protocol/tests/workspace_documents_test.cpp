// The draft exchange records: what their readers take and refuse, in the
// reader's own words, the published schema of a put, and the counters'
// written forms.
#include "tarno/protocol/workspace/documents.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarno/json/json.hpp"
#include "tarno/protocol/workspace/resource_versions.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::protocol::workspace {
namespace {

using json::Value;

// The base object for the tests below, which change their own copies. The text members hold
// different values, so a reader that mixed up two of them would fail the comparison.
Value put_object() {
  return Value{{"id", "d"},         {"target", "local"},      {"path", "/a"},         {"text", "t"},
               {"saved_text", "s"}, {"remote_revision", "r"}, {"expected_version", 3}};
}

TEST(DocumentPut, ReadsAnObjectAndTheArrayForm) {
  auto put = json::read<DocumentPut>(put_object());
  ASSERT_TRUE(put) << put.error();
  EXPECT_EQ(*put, (DocumentPut{"d", "local", "/a", "t", "s", "r", 3}));
  // The array form carries no names: the values must stand in the declared order, the same order
  // the aggregate above uses.
  auto array = json::read<DocumentPut>(Value::array({"d", "local", "/a", "t", "s", "r", 3}));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, *put);
  // The members come in another order than declared, empty strings are accepted for all six texts,
  // and the version takes the largest 64-bit value without loss.
  auto top = json::read<DocumentPut>(Value{{"expected_version", UINT64_MAX},
                                           {"id", ""},
                                           {"target", ""},
                                           {"path", ""},
                                           {"text", ""},
                                           {"saved_text", ""},
                                           {"remote_revision", ""}});
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->expected_version, UINT64_MAX);
}

TEST(DocumentRecords, RefusalsNameTheFirstFault) {
  Value extra = put_object();
  extra["version"] = 1;
  Value null_text = put_object();
  null_text["text"] = nullptr;
  Value negative = put_object();
  negative["expected_version"] = -1;
  // Two members are removed, the later declared one first. The reader must name path, so the
  // report follows the declaration and not the order of removal.
  Value missing_two = put_object();
  missing_two.erase("saved_text");
  missing_two.erase("path");
  const struct {
    const char* name;
    Value value;
    const char* want;
  } cases[] = {
      {"extra member", extra,
       "unknown field `version`, expected one of `id`, `target`, `path`, `text`, `saved_text`, `remote_revision`, "
       "`expected_version`"},
      {"null string", null_text, "invalid type: null, expected a string"},
      {"negative version", negative, "invalid value: integer `-1`, expected u64"},
      {"first absent in declared order", missing_two, "missing field `path`"},
      {"short array", Value::array({"d", "local"}), "invalid length 2, expected struct DocumentPut with 7 elements"},
      {"long array", Value::array({"d", "l", "/a", "t", "s", "r", 1, 2}),
       "invalid length 8, expected fewer elements in array"},
      {"not a record", Value("d"), "invalid type: string \"d\", expected struct DocumentPut"},
  };
  // The messages are compared whole, so any change of wording, or of the order in which faults are
  // found, shows up here under the case's name.
  for (const auto& c : cases) {
    auto read = json::read<DocumentPut>(c.value);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.want) << c.name;
  }
  // In the array form the two baseline members need a null to hold their places. These seven
  // values lack the final expected_version, and the message counts the values given against the
  // eight declared.
  auto sync_short = json::read<DocumentSync>(Value::array({"d", "local", "/a", "", nullptr, nullptr, "r"}));
  ASSERT_FALSE(sync_short);
  EXPECT_EQ(sync_short.error(), "invalid length 7, expected struct DocumentSync with 8 elements");
  auto sync_scalar = json::read<DocumentSync>(Value(true));
  ASSERT_FALSE(sync_scalar);
  EXPECT_EQ(sync_scalar.error(), "invalid type: boolean `true`, expected struct DocumentSync");
}

TEST(DocumentSync, TheBaselineMembersMayBeAbsentOrNull) {
  // Both saved_text_base64 and saved_hash are left out, which must give empty optionals rather
  // than a missing field error.
  Value absent{{"id", "d"},         {"target", "local"},     {"path", "/a"},
               {"text_base64", ""}, {"remote_revision", ""}, {"expected_version", 0}};
  auto read = json::read<DocumentSync>(absent);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->saved_text_base64);
  EXPECT_FALSE(read->saved_hash);
  // The two members are independent: one may be null while the other has a value.
  absent["saved_text_base64"] = nullptr;
  absent["saved_hash"] = "h";
  read = json::read<DocumentSync>(absent);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->saved_text_base64);
  EXPECT_EQ(read->saved_hash, "h");
  auto array = json::read<DocumentSync>(Value::array({"d", "local", "/a", "", "AA==", nullptr, "", 0}));
  ASSERT_TRUE(array) << array.error();
  // The record keeps the base64 text as it came; reading it does not decode it.
  EXPECT_EQ(array->saved_text_base64, "AA==");
  EXPECT_FALSE(array->saved_hash);
}

TEST(DocumentPut, PublishesItsSchema) {
  const Value want = Value::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "DocumentPut",
    "type": "object",
    "additionalProperties": false,
    "properties": {
      "id": {"type": "string"},
      "target": {"type": "string"},
      "path": {"type": "string"},
      "text": {"type": "string"},
      "saved_text": {"type": "string"},
      "remote_revision": {"type": "string"},
      "expected_version": {"type": "integer", "format": "uint64", "minimum": 0}
    },
    "required": ["id", "target", "path", "text", "saved_text", "remote_revision", "expected_version"]
  })");
  // All seven members are listed as required and none has a default, in line with the reader,
  // which refuses a put with a member left out. The required array stands in declared order, so
  // reordering the record's fields changes the published schema.
  EXPECT_EQ(json::root_schema<DocumentPut>(), want);
}

TEST(DocumentAnswers, WriteEveryMemberSortedByName) {
  // Going through to_value sorts the members by name, so the output does not follow the order of
  // the initializer. Empty strings are still written out.
  EXPECT_EQ(json::write(json::to_value(DocumentEncoded{"d", "local", "/a", "", "", "", 2})),
            R"({"id":"d","path":"/a","remote_revision":"","saved_text_base64":"","target":"local",)"
            R"("text_base64":"","version":2})");
  // The initializer gives the text hash before the saved hash, but saved_hash is written first;
  // the values a and b show that each stayed with its own name.
  EXPECT_EQ(json::write(json::to_value(DocumentReceipt{"d", 1, "a", "b"})),
            R"({"id":"d","saved_hash":"b","text_hash":"a","version":1})");
}

TEST(ResourceVersions, ReadsTheOptionalCountersAndWritesThemAsNull) {
  auto read = json::read<ResourceVersions>(Value{
      {"configuration", 1}, {"workspace", 2}, {"connections", 3}, {"sessions", 4}, {"transfers", 5}, {"other", 0}});
  ASSERT_TRUE(read) << read.error();
  // The two optional counters, notifications and recordings, come first in the record and are
  // empty here; the five required ones follow. The unknown member other was skipped.
  EXPECT_EQ(*read, (ResourceVersions{std::nullopt, std::nullopt, 1, 2, 3, 4, 5}));
  // The optional counters are absent here too, yet the error names connections, the first required
  // counter that is missing.
  auto short_of_one = json::read<ResourceVersions>(Value{{"configuration", 1}, {"workspace", 2}});
  ASSERT_FALSE(short_of_one);
  EXPECT_EQ(short_of_one.error(), "missing field `connections`");
  auto text = json::read<ResourceVersions>(Value("x"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "invalid type: string \"x\", expected struct ResourceVersions");
  // Absent counters are written as null instead of being left out, so a reader of the answer finds
  // all seven names. Sorting by name applies inside resources as well.
  EXPECT_EQ(json::write(json::to_value(ResourceRevision{"i", 9, false, *read})),
            R"({"instance_id":"i","resources":{"configuration":1,"connections":3,"notifications":null,)"
            R"("recordings":null,"sessions":4,"transfers":5,"workspace":2},"resync":false,"revision":9})");
}

// Decoding a piece at a time gives what the whole decoding gives, whatever
// the fault and wherever it lies against the pieces, and bytes once decoded
// stay as they are.
TEST(DraftTextDecoding, AgreesWithTheWholeDecoding) {
  // Decodes one text with steps of the given size and checks on the way that finished bytes do not
  // change. It returns the final result, so the caller can compare it with the whole decoding.
  const auto in_pieces = [](std::string encoded, std::size_t piece) {
    DraftTextDecoding decoding(std::move(encoded));
    // The pointer is taken once, before the first step, and read after each one, so the decoding
    // must not move its buffer between steps.
    const char* const bytes = decoding.bytes();
    std::string seen;
    bool kept = true;
    for (bool more = true; more;) {
      more = decoding.step(piece);
      // At this point seen still holds what was decoded before this step, so the same stretch of
      // the buffer is compared after the step. Only then is seen extended to the new length.
      kept = kept && std::string_view(bytes, seen.size()) == seen;
      seen.assign(bytes, decoding.decoded());
    }
    DecodedDraftText decoded = decoding.finish();
    // The promise about stable bytes is checked only for a text that decodes; after a fault just
    // the final status and text matter.
    if (decoded.status == DraftDecoding::ok) {
      EXPECT_TRUE(kept);
      EXPECT_EQ(decoded.text, seen);
    }
    return decoded;
  };
  // Short texts with and without padding, next to near misses: "Zg=" lacks a padding character,
  // "YR==" has unused bits that are not zero, one text holds a line feed and one the URL-safe
  // underscore. The last is sound base64 for bytes that are not UTF-8.
  std::vector<std::string> texts = {"",           "Zg==",         "Zm8=",
                                    "Zm9v",       "Zg=",          "YR==",
                                    "Zm9vYmFy",   "Zm9vYmFyYg==", "Zm9vYmFyYmF6",
                                    "Zm9v\nYmFy", "Zm9vYmF_",     text::base64::encode(std::string("\xff\xfe"))};
  // Padding, a line feed or a byte outside the alphabet at every place of a
  // text of a few groups.
  const std::string clean = text::base64::encode(std::string("a draft of twenty-four b"));
  // The 24 bytes encode to 32 characters with no padding, so each replacement puts a fault into a
  // text that was sound before.
  for (std::size_t i = 0; i < clean.size(); ++i)
    for (const char bad : {'=', '\n', '-'}) {
      std::string text = clean;
      text[i] = bad;
      texts.push_back(text);
      // Also tries the bad character followed by a padding sign, overwriting the next character so
      // that the length stays a multiple of four. The last place has no next character and is left
      // out.
      if (i + 1 < clean.size()) texts.push_back(text.substr(0, i + 1) + "=" + text.substr(i + 2));
    }
  // Texts whose first piece alone would be canonical, padding and all.
  for (const std::size_t short_of : {1, 2})
    texts.push_back(text::base64::encode(std::string(6 - short_of, 'h')) + text::base64::encode("tail"));
  // Bytes that are not UTF-8 at the start, across the places where pieces meet and at the end.
  const std::string ascii(300, 'x');
  // The two bytes begin a three-byte UTF-8 sequence that is not completed. Byte 150 starts a new
  // base64 group, as 50 groups of three come before it, so the pair at 149 is split between two
  // groups. At 298 the text ends inside the sequence.
  for (const std::size_t at : {std::size_t{0}, std::size_t{148}, std::size_t{149}, std::size_t{150}, std::size_t{298}})
    texts.push_back(text::base64::encode(ascii.substr(0, at) + "\xe2\x82" + ascii.substr(at + 2)));
  // The sound counterpart: all three bytes are present, still split after byte 149, and must not
  // be taken for a fault.
  texts.push_back(text::base64::encode(ascii.substr(0, 149) + "\xe2\x82\xac" + ascii.substr(152)));
  // Megabytes, within the limit and one character over it.
  const std::string mib(kMaxDraftText, 'm');
  texts.push_back(text::base64::encode(mib));
  texts.push_back(text::base64::encode(mib) + "A");
  std::string late_fault = text::base64::encode(mib);
  // The fifth character from the end is the last one of the group before the final one, so nearly
  // the whole text is decoded before the fault is reached.
  late_fault[late_fault.size() - 5] = '*';
  texts.push_back(late_fault);

  for (const auto& text : texts) {
    // The whole decoding is the reference; the test states no expected status of its own, so it
    // proves agreement between the two ways and not which texts are accepted.
    const DecodedDraftText whole = decode_draft_text(std::string_view(text));
    // The sizes are all multiples of four. Long texts get only the two large ones, since steps of
    // 4 over megabytes would take far too many rounds.
    const std::vector<std::size_t> pieces_of =
        text.size() > 4096 ? std::vector<std::size_t>{64 * 1024, 1 << 21} : std::vector<std::size_t>{4, 8, 12, 1 << 21};
    for (const std::size_t piece : pieces_of) {
      const DecodedDraftText pieces = in_pieces(text, piece);
      EXPECT_EQ(pieces.status, whole.status) << piece << " " << text.substr(0, 64);
      EXPECT_EQ(pieces.text, whole.text) << piece << " " << text.substr(0, 64);
    }
  }
}

}  // namespace
}  // namespace tarno::protocol::workspace
