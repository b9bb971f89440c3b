// The strict reader: one value and nothing else, valid UTF-8, the nesting
// limit, duplicate keys, number kinds, and where a problem is reported.
#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarno/json/parse.hpp"
#include "tarno/json/write.hpp"

namespace {

namespace json = tarno::json;
using json::ParseError;
using json::Value;
using Kind = ParseError::Kind;

TEST(JsonParse, AcceptsOneValueInJsonWhitespace) {
  const struct {
    std::string_view text;
    const char* written;
  } cases[] = {
      {" {} ", "{}"},
      {"\t[1]\r\n", "[1]"},
      {"\n\n  null", "null"},
      {"0", "0"},
      {"-0", "0"},
      {"1.5", "1.5"},
      {R"("\u00e9\/\ud83d\ude00")", "\"\xC3\xA9/\xF0\x9F\x98\x80\""},
      {R"("a\u0000b")", R"("a\u0000b")"},
      {R"({"b":[true,false,null],"a":{}})", R"({"a":{},"b":[true,false,null]})"},
      {"\"\xE2\x80\xA8\xF4\x8F\xBF\xBF\"", "\"\xE2\x80\xA8\xF4\x8F\xBF\xBF\""},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.text);
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error().message;
    EXPECT_EQ(json::write(*value), c.written) << c.text;
  }
}

// Without fraction or exponent a number is unsigned, or signed if it has a minus, as long as it
// fits 64 bits: 2^64-1 still does, while 2^64 and -2^63-1 become floats. 5.0, 1e2 and -0.0 are
// floats whatever their value.
TEST(JsonParse, KeepsIntegersApartFromFloats) {
  using T = Value::value_t;
  const struct {
    const char* text;
    T type;
  } cases[] = {
      {"5", T::number_unsigned},
      {"18446744073709551615", T::number_unsigned},
      {"18446744073709551616", T::number_float},
      {"-5", T::number_integer},
      {"-9223372036854775808", T::number_integer},
      {"-9223372036854775809", T::number_float},
      {"5.0", T::number_float},
      {"1e2", T::number_float},
      {"-0.0", T::number_float},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(value->type(), c.type) << c.text;
  }
}

TEST(JsonParse, RefusesWithTheProblemAndItsPlace) {
  const struct {
    // A view with an explicit length where needed, because a text built from a char pointer would
    // end at its first NUL.
    std::string_view text;
    Kind kind;
    const char* message;
  } cases[] = {
      {"", Kind::eof, "EOF while parsing a value at line 1 column 0"},
      {"   ", Kind::eof, "EOF while parsing a value at line 1 column 3"},
      {"[1,", Kind::eof, "EOF while parsing a value at line 1 column 3"},
      {"{} x", Kind::trailing_characters, "trailing characters at line 1 column 4"},
      {"{}{}", Kind::trailing_characters, "trailing characters at line 1 column 3"},
      {"1 2", Kind::trailing_characters, "trailing characters at line 1 column 3"},
      // nlohmann alone would stop reading at the NUL.
      {std::string_view("{}\0", 3), Kind::trailing_characters, "trailing characters at line 1 column 3"},
      {std::string_view("[1] \0 x", 7), Kind::trailing_characters, "trailing characters at line 1 column 5"},
      {std::string_view("[1,\0 2]", 7), Kind::eof, "EOF while parsing a value at line 1 column 4"},
      {std::string_view("\"a\0\"", 4), Kind::invalid_string,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{\n\"a\":x}", Kind::syntax, "expected value at line 2 column 5"},
      {"[1,]", Kind::syntax, "expected value at line 1 column 4"},
      {"{,}", Kind::syntax, "key must be a string at line 1 column 2"},
      {R"({"a" 1})", Kind::syntax, "expected `:` at line 1 column 6"},
      {"[1 2]", Kind::syntax, "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", Kind::syntax, "expected `,` or `}` at line 1 column 10"},
      {"nul", Kind::syntax, "expected value at line 1 column 3"},
      {"'a'", Kind::syntax, "expected value at line 1 column 1"},
      // No byte order mark, no comments, no other whitespace.
      {"\xEF\xBB\xBF{}", Kind::syntax, "expected value at line 1 column 1"},
      {"/**/{}", Kind::syntax, "expected value at line 1 column 1"},
      {"\v{}", Kind::syntax, "expected value at line 1 column 1"},
      {"\f{}", Kind::syntax, "expected value at line 1 column 1"},
      {"\xC2\xA0{}", Kind::syntax, "expected value at line 1 column 1"},
      {"\"a\x01\"", Kind::invalid_string,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\"", Kind::invalid_string, "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xC0\xAF\"", Kind::invalid_string, "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xED\xA0\x80\"", Kind::invalid_string, "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xF4\x90\x80\x80\"", Kind::invalid_string, "invalid UTF-8 in string at line 1 column 3"},
      {R"("\ud800")", Kind::invalid_string, "lone surrogate in hex escape at line 1 column 8"},
      {R"("\udc00")", Kind::invalid_string, "lone surrogate in hex escape at line 1 column 7"},
      {R"("\x")", Kind::invalid_string, "invalid escape at line 1 column 3"},
      {R"("\u12")", Kind::invalid_string, "invalid escape at line 1 column 6"},
      {"\"abc", Kind::eof, "EOF while parsing a string at line 1 column 4"},
      {"-", Kind::invalid_number, "invalid number at line 1 column 1"},
      {"1.", Kind::invalid_number, "invalid number at line 1 column 2"},
      {"1e400", Kind::number_out_of_range, "number out of range at line 1 column 5"},
      {"[-1e400]", Kind::number_out_of_range, "number out of range at line 1 column 7"},
      {R"({"a":1,"a":1})", Kind::duplicate_field, "duplicate field `a`"},
      {R"([{"x":{"k":1,"k":2}}])", Kind::duplicate_field, "duplicate field `k`"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().message, c.message) << c.text;
    EXPECT_EQ(value.error().kind, c.kind) << c.text;
  }
}

TEST(JsonParse, ReportsLineAndColumnApart) {
  auto value = json::parse("[\n1,\n  x]");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().line, 3u);
  EXPECT_EQ(value.error().column, 3u);
}

// arrays(3) is [[[]]]: the innermost array is empty, so the depth is exactly the argument.
std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// The limit takes in its own value: 128 levels pass and 129 fail, whether arrays, objects or both.
// In the mixed text the outer array and object add 2, so 126 inner arrays make 128 and 127 make
// 129.
TEST(JsonParse, NestingLimit) {
  EXPECT_TRUE(json::parse(arrays(128)).has_value());
  EXPECT_TRUE(json::parse(objects(128)).has_value());
  EXPECT_TRUE(json::parse("[{\"a\":" + arrays(126) + "}]").has_value());
  for (const std::string& deep : {arrays(129), objects(129), "[{\"a\":" + arrays(127) + "}]", arrays(100000)}) {
    auto value = json::parse(deep);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().kind, Kind::recursion_limit);
    EXPECT_EQ(value.error().message, "recursion limit exceeded");
  }
  // Depth counts open containers, not how many have been met.
  std::string siblings = "[";
  // Each round reaches depth 1 + 127 = 128 and closes back to 1, so a counter that missed a
  // closing bracket would refuse the second round.
  for (int i = 0; i < 1000; ++i) siblings += arrays(127) + ",";
  siblings += "1]";
  EXPECT_TRUE(json::parse(siblings).has_value());

  EXPECT_TRUE(json::parse("[[1]]", {.max_depth = 2}).has_value());
  EXPECT_FALSE(json::parse("[[[1]]]", {.max_depth = 2}).has_value());
}

// The later value replaces the earlier one whole and is not merged into it: x is gone from a, and
// b turns from a number into an object.
TEST(JsonParse, DuplicateKeysKeptLastOnRequest) {
  auto value = json::parse(R"({"a":{"x":1},"b":2,"a":[3],"b":{"c":4}})", {.duplicates = json::Duplicates::keep_last});
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(json::write(*value), R"({"a":[3],"b":{"c":4}})");
}

// Covers short escapes, exponents of either case and sign, and an integer of 30 digits, which is
// past 64 bits and must become the same double in both readers.
TEST(JsonParse, AgreesWithNlohmannOnWhatItAccepts) {
  const char* texts[] = {
      R"({"k":[1,-2,3.25,"s",{"n":null}],"t":true})",
      R"([1e5,-1E-5,0.5e+1,123456789012345678901234567890])",
      R"("\"\\\/\b\f\n\r\t\u0001")",
  };
  for (const char* text : texts) {
    auto value = json::parse(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_EQ(*value, nlohmann::json::parse(text)) << text;
  }
}

// The kind of every value in the tree, next to its text: equal values of
// other kinds (0 and 0u, 1 and 1.0) compare equal in nlohmann.
std::string kinds(const Value& value) {
  // The number is nlohmann's value_t, so [1,1.0] gives "2:6:1,7:1.0," and the two numbers stay
  // apart. Objects are walked in key order, so the order of keys in the text does not show.
  std::string out = std::to_string(static_cast<int>(value.type())) + ":";
  if (value.is_object())
    for (const auto& [key, member] : value.items()) out += key + "=" + kinds(member) + ",";
  else if (value.is_array())
    for (const auto& item : value) out += kinds(item) + ",";
  else
    out += value.dump();
  return out;
}

// Most texts are read on a short path of their own; whatever it accepts it
// must read exactly as nlohmann does, kinds of number included, and what it
// leaves goes the full way.
TEST(JsonParse, ReadsEveryTextAsNlohmannDoes) {
  const std::string long_text(100'000, 'Q');
  const std::string texts[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarno_call","arguments":{"data":")" +
          long_text + R"("}}})",
      R"( { "b" : [ 0 , -0 , 7 , -7 , 1.5 , -2.5e-3 , 1E+2 , true , false , null ] , "a" : { } , "c" : [ ] } )",
      R"([9223372036854775807,-9223372036854775808,18446744073709551615,18446744073709551616,-9223372036854775809])",
      R"([123456789012345678901234567890,1e-400,0.1,4.9e-324,1.7976931348623157e308])",
      R"("\"\\\/\b\f\n\r\t")",
      "\"\x7F ~\"",
      R"(["\u0041\u00e9",{"k":"\ud83d\ude00"}])",
      "\"\xC3\xA9t\xC3\xA9\"",
      R"({"":"","a":{"a":{"a":[[[]]]}}})",
      "\t\r\n[\"x\"]\n",
      // Long plain stretches between every other kind of string byte.
      "[\"" + long_text + "\\n" + long_text + "\\u00e9\\\"" + long_text + "\xC3\xA9" + long_text +
          "\xF0\x9F\x98\x80\x7F" + long_text + "\\ud83d\\ude00\",\"" + long_text + "\"]",
      "{\"" + long_text + "\":\"\\/" + long_text + "\xE2\x82\xAC\"}",
  };
  for (const std::string& text : texts) {
    auto value = json::parse(text);
    ASSERT_TRUE(value.has_value()) << text.substr(0, 80) << ": " << value.error().message;
    EXPECT_EQ(kinds(*value), kinds(nlohmann::json::parse(text))) << text.substr(0, 80);
  }
  // Whole subtrees are replaced here, an array by an object and a number by a string, so nothing
  // of the first value may remain.
  auto kept =
      json::parse(R"({"a":[1,{"b":2}],"a":{"c":[3]},"d":1,"d":"x"})", {.duplicates = json::Duplicates::keep_last});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kinds(*kept), kinds(nlohmann::json::parse(R"({"a":{"c":[3]},"d":"x"})")));
  // Refusals past a long plain stretch are still told the same way.
  const struct {
    std::string text;
    const char* message;
  } refused[] = {
      {"[\"" + long_text + "\",01]", "expected `,` or `]` at line 1 column 100006"},
      {"{\"k\":\"" + long_text + "\",\"k\":1}", "duplicate field `k`"},
      {"[\"" + long_text + "\x01\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 100003"},
      {"[\"" + long_text + "\"] x", "trailing characters at line 1 column 100006"},
      {"[\n\"" + long_text + "\\n" + long_text + "\xC3\xA9" + long_text + "\xFF\"]",
       "invalid UTF-8 in string at line 2 column 300006"},
      {"[\"" + long_text + "\xC3\xA9" + long_text + "\\q\"]", "invalid escape at line 1 column 200006"},
      {"[\"" + long_text + "\xE0\x80\x80\"]", "invalid UTF-8 in string at line 1 column 100004"},
      {"[\"" + long_text, "EOF while parsing a string at line 1 column 100002"},
  };
  for (const auto& c : refused) {
    auto value = json::parse(c.text);
    ASSERT_FALSE(value.has_value()) << c.message;
    EXPECT_EQ(value.error().message, c.message);
  }
}

// Strings made of plain stretches, escapes, well- and ill-formed UTF-8 and
// control bytes, cut short now and then: taken or refused as nlohmann's own
// reader does, to the same value or at the same byte.
TEST(JsonParse, ReadsStringsAsNlohmannDoes) {
  const std::string_view pieces[] = {
      "a", "abcdefghijklmnopqrstuvwxyz0123456789", "\\n", "\\\"", "\\\\", "\\/", "\\u0041", "\\u00e9", "\\ud83d\\ude00",
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x7F", " ", "~",
      // The rest is refused wherever it stands.
      "\\ud800", "\\udc00", "\\ud800\\u0041", "\\x", "\\u12", "\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xE0\x80",
      "\xF4\x90\x80\x80", "\xC3", "\x80", "\x01", "\x1F", "\t", "\"", "\\"};
  // The number of entries before the ill-formed ones. It has to grow with each well-formed piece
  // added there, or the last of them would be drawn as rarely as the ill-formed.
  constexpr std::size_t kWellFormed = 15;
  // mt19937 gives the same sequence for the same seed everywhere, so a failing round fails again
  // on the next run.
  std::mt19937 random(20261229);
  for (int round = 0; round < 20'000; ++round) {
    std::string text = "[\"";
    for (std::size_t n = random() % 12; n > 0; --n) {
      std::size_t piece = random() % std::size(pieces);
      // An ill-formed pick is kept one time in three and otherwise drawn again from the first 15;
      // without this, few texts of several pieces would be well-formed.
      if (piece >= kWellFormed && random() % 3 != 0) piece = random() % kWellFormed;
      // One piece in four becomes the run of 36 characters at index 1, which makes for long plain
      // stretches.
      if (random() % 4 == 0) piece = 1;
      text += pieces[piece];
    }
    // One text in eight loses the closing quote and one in eight the bracket, which brings in
    // faults at the end of the input.
    if (random() % 8 != 0) text += "\"";
    if (random() % 8 != 0) text += "]";
    auto ours = json::parse(text);
    try {
      const auto theirs = nlohmann::json::parse(text);
      ASSERT_TRUE(ours.has_value()) << text << ": " << ours.error().message;
      EXPECT_EQ(*ours, theirs) << text;
    } catch (const nlohmann::json::parse_error& e) {
      ASSERT_FALSE(ours.has_value()) << text;
      // One line: nlohmann's byte is the column, but past the end.
      const std::string column = " column " + std::to_string(std::min(e.byte, text.size()));
      // Only the place is compared here, and the word before the number keeps 12 from matching the
      // end of 112. For ["a, 3 bytes long, nlohmann names byte 4 and the reader column 3, hence
      // the cap above.
      EXPECT_TRUE(ours.error().message.ends_with(column)) << text << ": " << ours.error().message << ", not" << column;
    }
  }
}

// A fault is named for what it is: words in the text around it, which
// nlohmann's own messages quote, never change its name.
TEST(JsonParse, NamesAFaultByItselfNotByTheTextAroundIt) {
  // Each text holds words from nlohmann's messages, such as number overflow, beside a fault of
  // another kind, so a search through the whole message would name the wrong one. In the last two
  // cases the extra token is an unclosed string, and the column is the end of that string, 19 and
  // 28, not its start.
  const struct {
    std::string_view text;
    Kind kind;
    const char* message;
  } cases[] = {
      {"\"number overflow\x01\"", Kind::invalid_string,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
      {"\"control character\xFF\"", Kind::invalid_string, "invalid UTF-8 in string at line 1 column 19"},
      {R"(["surrogate\x"])", Kind::invalid_string, "invalid escape at line 1 column 13"},
      {R"({"ill-formed UTF-8\u12"})", Kind::invalid_string, "invalid escape at line 1 column 23"},
      {"[\"unexpected end of input\x1f\"]", Kind::invalid_string,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 26"},
      {"\"expected end of input\\q\"", Kind::invalid_string, "invalid escape at line 1 column 24"},
      {R"("missing closing quote\ud800")", Kind::invalid_string, "lone surrogate in hex escape at line 1 column 29"},
      {R"({} "number overflow)", Kind::trailing_characters, "trailing characters at line 1 column 19"},
      {R"([1] "unexpected end of input)", Kind::trailing_characters, "trailing characters at line 1 column 28"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().message, c.message) << c.text;
    EXPECT_EQ(value.error().kind, c.kind) << c.text;
  }
}

// nlohmann's refusal of a text in the reader's words: its reason, leaving
// out the text it last read, at its byte. None when nlohmann takes the text.
class Refusal : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The event handlers all let the parse go on, so sax_parse returns false only through
  // parse_error, which has by then filled message_. The view is used only during this call, so the
  // text need not outlive it.
  static std::optional<std::string> of(std::string_view text) {
    Refusal refusal(text);
    if (nlohmann::json::sax_parse(text, &refusal)) return std::nullopt;
    return std::move(refusal.message_);
  }

  // Returning false from an event would stop the parse with message_ still empty. key takes a
  // repeated key as well, so duplicates count as accepted here.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }

  bool parse_error(std::size_t position, const std::string& last_read,
                   const nlohmann::json::exception& error) override {
    std::string what = error.what();
    // The quoted text comes from the input and could hold one of the phrases searched for below,
    // so it is cut out first.
    const std::string quoted = "; last read: '" + last_read + "'";
    if (const auto at = what.find(quoted); at != std::string::npos) what.erase(at, quoted.size());
    const auto has = [&](std::string_view words) { return what.find(words) != std::string::npos; };
    // The first match wins, so a longer phrase must stand before one it contains: "unexpected end
    // of input" holds "expected end of input", and the bare "invalid string" and "parsing object"
    // would swallow the longer entries above them.
    const std::pair<std::string_view, std::string_view> reasons[] = {
        {"number overflow", "number out of range"},
        {"unexpected end of input", "EOF while parsing a value"},
        {"expected end of input", "trailing characters"},
        {"invalid string: control character", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"invalid string: ill-formed UTF-8", "invalid UTF-8 in string"},
        {"invalid string: surrogate", "lone surrogate in hex escape"},
        {"invalid string: missing closing quote", "EOF while parsing a string"},
        {"invalid string", "invalid escape"},
        {"invalid number", "invalid number"},
        {"parsing object key", "key must be a string"},
        {"parsing object separator", "expected `:`"},
        {"parsing object", "expected `,` or `}`"},
        {"parsing array", "expected `,` or `]`"},
    };
    // Stays when no phrase fits, as for a wrong token where a value should start.
    message_ = "expected value";
    for (const auto& [said, words] : reasons) {
      if (has(said)) {
        message_ = words;
        break;
      }
    }
    const auto before = text_.substr(0, std::min(position, text_.size()));
    const auto line_start = before.rfind('\n');
    message_ += " at line " + std::to_string(1 + std::count(before.begin(), before.end(), '\n')) + " column " +
                std::to_string(line_start == std::string_view::npos ? before.size() : before.size() - line_start - 1);
    return false;
  }

 private:
  explicit Refusal(std::string_view text) : text_(text) {}

  std::string_view text_;
  std::string message_;
};

// Texts of every kind of token, well- and ill-formed, in any order: taken
// as nlohmann takes them, or refused for the reason it gives at the byte it
// names. Duplicate keys, a byte order mark and a NUL byte after the value
// are the reader's own refusals. A library that changes what it takes or
// where it says so shows here.
TEST(JsonParse, RefusesWhatNlohmannRefusesWhereItDoes) {
  using namespace std::string_view_literals;
  // Pieces are joined without separators, so tokens also form or break across them: "-" and "01"
  // make -01. The sv suffix keeps the NUL piece one byte long; from a char pointer it would be
  // empty.
  const std::string_view pieces[] = {
      // Structure and white space.
      "{", "}", "[", "]", ":", ",", " ", "\n", "\r\n", "\t", "\"", "\"a\"", "\"k\":", "\"a\":1",
      // Literals and numbers, whole and cut short.
      "true", "false", "null", "tru", "nul", "fals", "0", "-", "-0", "01", "1.", "1.5", "1e", "1e+", "1E-5", "-1e400",
      "1e400", "1e-400", "4.9e-324", "2e-324", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "123456789012345678901234567890", ".5", "+1",
      // Escapes and bytes of strings.
      "\\", "\\u", "\\u00e9", "\\ud800", "\\udc00", "\\ud83d\\ude00", "\\ud83d\\u0041", "\\ud83d\\", "\\x", "\\n",
      "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xE0\x80", "\x80", "\x7F", "\x01", "\0"sv,
      // What begins no token, and a byte order mark cut short.
      "\xEF", "\xEF\xBB", "abcdefghijklmnopqrstuvwxyz", "x", "/", "'", "\v", "\xC2\xA0"};
  std::mt19937 random(20270104);
  for (int round = 0; round < 50'000; ++round) {
    std::string text;
    // At most 11 pieces, so at most 11 open containers: the nesting limit of 128, which Refusal
    // has no words for, is never reached. No pieces at all gives the empty text.
    for (std::size_t n = random() % 12; n > 0; --n) text += pieces[random() % std::size(pieces)];
    auto ours = json::parse(text);
    const auto theirs = Refusal::of(text);
    if (!theirs) {
      if (ours) {
        EXPECT_EQ(kinds(*ours), kinds(nlohmann::json::parse(text))) << text;
      } else {
        // A trailing-characters refusal is excused only if the text holds a NUL; without one it is
        // a disagreement.
        const bool own = ours.error().kind == Kind::duplicate_field || text.starts_with("\xEF\xBB\xBF") ||
                         (ours.error().kind == Kind::trailing_characters && text.find('\0') != text.npos);
        EXPECT_TRUE(own) << text << ": " << ours.error().message;
      }
      continue;
    }
    ASSERT_FALSE(ours.has_value()) << text;
    // The reader can stop at a repeated key before it comes to the fault nlohmann names, so the
    // two messages need not agree.
    if (ours.error().kind == Kind::duplicate_field || text.starts_with("\xEF\xBB\xBF")) continue;
    EXPECT_EQ(ours.error().message, *theirs) << text;
  }
}

// Plain stretches are taken many bytes at a time: every byte value, at
// every place of a stretch longer than two such steps, stops it or not as
// nlohmann's byte-at-a-time reading says.
TEST(JsonParse, EveryByteAtEveryPlaceOfAPlainStretch) {
  // 256 bytes at 40 places make 10240 texts, each at most one byte away from a valid one. Bytes
  // 0x20 to 0x7F other than the quote and the backslash leave it valid; a lone byte from 0x80 up
  // is ill-formed UTF-8 between ASCII letters.
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text = "[\"" + std::string(40, 'p') + "\"]";
      // Offset 2 skips the bracket and the opening quote. At 39, the last place, a backslash
      // escapes the closing quote and leaves the string open; anywhere earlier it makes an invalid
      // escape with the p after it.
      text[2 + at] = static_cast<char>(byte);
      auto ours = json::parse(text);
      const auto theirs = Refusal::of(text);
      if (theirs) {
        ASSERT_FALSE(ours.has_value()) << byte << " at " << at;
        EXPECT_EQ(ours.error().message, *theirs) << byte << " at " << at;
      } else {
        ASSERT_TRUE(ours.has_value()) << byte << " at " << at << ": " << ours.error().message;
        EXPECT_EQ(*ours, nlohmann::json::parse(text)) << byte << " at " << at;
      }
    }
  }
}

}  // namespace
