// The compact writer: mandatory escapes only, raw UTF-8, U+FFFD for bytes
// that are not UTF-8, keys in byte order; the same text as nlohmann's dump.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarno/json/parse.hpp"
#include "tarno/json/write.hpp"

namespace {

namespace json = tarno::json;
using json::Value;

// Reference text for the comparisons below. An indent of -1 gives the compact one-line form, false
// for ensure_ascii keeps UTF-8 raw, and the replace handler writes U+FFFD where the default strict
// handler would throw on invalid UTF-8.
std::string dumped(const Value& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

TEST(JsonWrite, EveryControlCharacter) {
  const char* expected[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  for (int c = 0; c < 32; ++c) {
    // Joining a single char keeps the NUL at c == 0 inside the string; the letters on both sides
    // show that writing goes on after it.
    const Value v(std::string("a") + static_cast<char>(c) + "b");
    EXPECT_EQ(json::write(v), std::string("\"a") + expected[c] + "b\"") << c;
    EXPECT_EQ(json::write(v), dumped(v)) << c;
  }
}

TEST(JsonWrite, OtherCharactersStayRaw) {
  // Text that must come out unchanged apart from the quote and the backslash. The slash, DEL,
  // U+2028, U+2029 and the byte order mark need no escape in JSON, and the row starting with
  // \xC2\x80 holds the lowest and highest two-byte characters and the highest three-byte and
  // four-byte ones.
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a/b</script>", R"("a/b</script>")"},
      {"del\x7F", "\"del\x7F\""},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF", "\"\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF\""},
      {"\xC2\x80\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\"\xC2\x80\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(Value(c.text)), c.written);
    EXPECT_EQ(json::write(Value(c.text)), dumped(Value(c.text)));
  }
}

// The number of replacement characters is part of the contract. \xE2\x82 is a valid start cut
// short and gives one, while in \xE0\x80\x80 the second byte is already out of range for that
// lead, so the three bytes give one each.
TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"\xFF", r},
      {"\x80", r},
      {"a\xC3", "a" + r},  // cut short at the end
      {"\xC3(", r + "("},  // a bad continuation is read again
      {"\xE2\x82", r},     // one for the whole valid prefix
      {"\xE2\x82(", r + "("},
      {"\xC0\xAF", r + r},                  // overlong lead bytes are never valid
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // an encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", r + "\xF0\x9F\x98\x80"},
      {"\xF8\x88\x80\x80\x80", r + r + r + r + r},
      {"ok\xFE\"\n", "ok" + r + "\\\"\\n"},
  };
  for (const auto& c : cases) {
    const Value v(c.text);
    EXPECT_EQ(json::write(v), "\"" + c.written + "\"");
    EXPECT_EQ(json::write(v), dumped(v));
    // write_string must give the same quoted text from a plain string, without a Value around it.
    std::string out;
    json::write_string(out, c.text);
    EXPECT_EQ(out, "\"" + c.written + "\"");
  }
}

TEST(JsonWrite, KeysInByteOrder) {
  Value v = Value::object();
  // Bytes compare as unsigned, so \xC3\xA9 sorts after \x7F. The empty key comes first, and "a b"
  // stands before "ab" because a space (0x20) is below b (0x62).
  for (const char* key : {"b", "a", "B", "\xC3\xA9", "z", "_", "A", "ab", "\x7F", "", "a b", "Z"}) v[key] = 1;
  EXPECT_EQ(
      json::write(v),
      "{\"\":1,\"A\":1,\"B\":1,\"Z\":1,\"_\":1,\"a\":1,\"a b\":1,\"ab\":1,\"b\":1,\"z\":1,\"\x7F\":1,\"\xC3\xA9\":1}");
  // A value given with its members in the order b, a is written a first.
  EXPECT_EQ(json::write(*json::parse(R"({"b":{"y":1,"x":2},"a":[{"d":1,"c":2}]})")),
            R"({"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}})");
}

TEST(JsonWrite, NumbersAndOtherValues) {
  // Covers both ends of the 64-bit integer ranges, negative zero, doubles with large and small
  // exponents, binary values with and without a subtype, and empty containers at several depths.
  const Value values[] = {
      Value(nullptr),
      Value(true),
      Value(false),
      Value(0),
      Value(-1),
      Value(std::numeric_limits<std::int64_t>::min()),
      Value(std::numeric_limits<std::uint64_t>::max()),
      Value(5.0),
      Value(0.1),
      Value(-0.0),
      Value(1e300),
      Value(1e-300),
      Value(123456789.125),
      Value(std::nan("")),
      Value(std::numeric_limits<double>::infinity()),
      Value::array(),
      Value::object(),
      Value::binary({1, 2, 255}),
      Value::binary({7}, 3),
      Value::parse(R"([[],{},[{}],{"a":[]}])"),
  };
  for (const Value& v : values) EXPECT_EQ(json::write(v), dumped(v)) << dumped(v);
  // Fixed texts beside the comparison with dump: a whole double keeps its ".0" so that it reads
  // back as a double, and NaN, which JSON cannot express, becomes null.
  EXPECT_EQ(json::write(Value(5.0)), "5.0");
  EXPECT_EQ(json::write(Value(std::nan(""))), "null");
}

// The x already in the buffer must survive, so callers can build a larger text piece by piece.
TEST(JsonWrite, WriteToAppends) {
  std::string out = "x";
  json::write_to(out, Value::parse(R"({"a":"\u00e9"})"));
  EXPECT_EQ(out, "x{\"a\":\"\xC3\xA9\"}");
}

TEST(JsonWrite, ParsedTextRoundTrips) {
  // 18446744073709551615 is the largest unsigned 64-bit integer and 18446744073709551616 is one
  // past it, so the second list crosses the point where an integer no longer fits.
  const char* texts[] = {
      R"({"id":"a\"b","list":[1,-2,3.5,1e+300,null,true],"nested":{"\u00e9":"\u001f\t/"}})",
      R"([18446744073709551615,-9223372036854775808,18446744073709551616,0.30000000000000004])",
  };
  for (const char* text : texts) {
    auto first = json::parse(text);
    ASSERT_TRUE(first.has_value());
    auto second = json::parse(json::write(*first));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second);
    // Value equality treats 1 and 1.0 as equal, so the texts are compared too, which would show a
    // number that changed its type.
    EXPECT_EQ(json::write(*first), json::write(*second));
  }
}

// Long plain runs are passed over several bytes at a time: a byte that
// needs care is found wherever it stands in such a run, and next to
// another one.
TEST(JsonWrite, EveryByteThatNeedsCareInsideLongRuns) {
  // The NUL is built by count, since a "\0" literal would convert to an empty string. A lone \xC3
  // is followed by an a inside the run and by nothing at its end, which are two different ways of
  // being invalid.
  const std::string specials[] = {
      std::string(1, '\0'), "\x1F", "\"", "\\", "\x7F", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xFF", "\xC3", "\n\"",
  };
  for (const std::string& special : specials) {
    // With 24 plain bytes there are 25 places to insert, from before the first to after the last,
    // so the special byte meets each offset within an 8-byte block.
    for (std::size_t at = 0; at <= 24; ++at) {
      std::string text(24, 'a');
      text.insert(at, special);
      const Value value(text);
      EXPECT_EQ(json::write(value), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
          << "byte " << static_cast<int>(static_cast<unsigned char>(special[0])) << " at " << at;
    }
  }
}

}  // namespace
