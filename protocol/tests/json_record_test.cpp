// Reading and writing of declared records: the refusal texts, the order in
// which problems are found, the object and array forms, and the written form.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarno/json/record.hpp"

namespace {

namespace json = tarno::json;
using json::Value;

// Declared as target then path, while a parsed Value holds its members in byte order, path then
// target. The cases below lean on that difference: present keys are judged in byte order, but
// missing fields are named, and the record written, in declared order.
struct FilePath {
  std::string target;
  std::string path;
  friend bool operator==(const FilePath&, const FilePath&) = default;
  friend constexpr auto json_record(json::tag<FilePath>) {
    return json::record<FilePath>("FilePath", json::field("target", &FilePath::target),
                                  json::field("path", &FilePath::path));
  }
};

// With three fields the refusal of an unknown key takes its longer form: FilePath's two names are
// joined as "`target` or `path`", these three are listed after "expected one of".
struct Mode {
  std::string target;
  std::string path;
  std::uint32_t mode = 0;
  friend constexpr auto json_record(json::tag<Mode>) {
    return json::record<Mode>("Mode", json::field("target", &Mode::target), json::field("path", &Mode::path),
                              json::field("mode", &Mode::mode));
  }
};

// An absent or null member reads as an empty optional. On writing, name and limit then appear as
// null, but flag, declared with omit_if_none, is left out, so an all-empty record has two members
// in its text.
struct AllOptional {
  std::optional<std::string> name;
  std::optional<std::uint64_t> limit;
  std::optional<bool> flag;
  friend constexpr auto json_record(json::tag<AllOptional>) {
    return json::record<AllOptional>("AllOptional", json::field("name", &AllOptional::name),
                                     json::field("limit", &AllOptional::limit),
                                     json::field("flag", &AllOptional::flag).omit_if_none());
  }
};

// Uses FilePath as a required member, an optional one and a list element. The defaulted comparison
// needs FilePath's own operator==; without that it would be defined as deleted and RoundTrips
// would not compile.
struct Copy {
  std::string id;
  FilePath source;
  std::optional<FilePath> backup;
  std::vector<FilePath> more;
  friend bool operator==(const Copy&, const Copy&) = default;
  friend constexpr auto json_record(json::tag<Copy>) {
    return json::record<Copy>("Copy", json::field("id", &Copy::id), json::field("source", &Copy::source),
                              json::field("backup", &Copy::backup), json::field("more", &Copy::more));
  }
};

struct LogRead {
  std::string id;
  std::uint64_t after = 99;  // the declared default, not this initializer, applies
  friend constexpr auto json_record(json::tag<LogRead>) {
    return json::record<LogRead>("LogRead", json::field("id", &LogRead::id),
                                 json::field("after", &LogRead::after).or_default(0));
  }
};

// A defaulted field between two required ones.
struct Window {
  std::string first;
  // The declared default below is 7 and this initializer is 0, so the written text shows which of
  // the two was applied.
  std::uint64_t middle = 0;
  std::string last;
  friend constexpr auto json_record(json::tag<Window>) {
    return json::record<Window>("Window", json::field("first", &Window::first),
                                json::field("middle", &Window::middle).or_default(7),
                                json::field("last", &Window::last));
  }
};

struct Name {
  std::string name;
  friend constexpr auto json_record(json::tag<Name>) {
    return json::record<Name>("Name", json::field("name", &Name::name));
  }
};

struct Nothing {
  friend constexpr auto json_record(json::tag<Nothing>) { return json::record<Nothing>("Nothing"); }
};

struct Numbers {
  std::optional<std::uint8_t> u8;
  std::optional<std::uint16_t> u16;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint64_t> u64;
  // Stored as 64 bits like u64, but as<> gives the field another wire type, which changes the name
  // in refusals: -1 is answered with "expected usize" here and "expected u64" there.
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> i64;
  std::optional<std::int32_t> i32;
  std::optional<std::int8_t> i8;
  std::optional<double> f64;
  friend constexpr auto json_record(json::tag<Numbers>) {
    return json::record<Numbers>("Numbers", json::field("u8", &Numbers::u8), json::field("u16", &Numbers::u16),
                                 json::field("u32", &Numbers::u32), json::field("u64", &Numbers::u64),
                                 json::field("size", &Numbers::size).as<std::optional<json::usize>>(),
                                 json::field("i64", &Numbers::i64), json::field("i32", &Numbers::i32),
                                 json::field("i8", &Numbers::i8), json::field("f64", &Numbers::f64));
  }
};

// All four fields have defaults, so {} is a complete input. or_default() without an argument gives
// the empty container; extra is given an explicit null.
struct Collections {
  std::vector<std::string> names;
  // The map sorts its keys by byte, so b, B, a on input are written as B, a, b.
  std::map<std::string, std::uint32_t> counts;
  Value extra;
  std::vector<bool> flags;
  friend constexpr auto json_record(json::tag<Collections>) {
    return json::record<Collections>("Collections", json::field("names", &Collections::names).or_default(),
                                     json::field("counts", &Collections::counts).or_default(),
                                     json::field("extra", &Collections::extra).or_default(nullptr),
                                     json::field("flags", &Collections::flags).or_default());
  }
};

// ignore_unknown skips undeclared keys, and without_array_form refuses the positional form. A
// missing name is still an error, since skipping concerns extra keys alone.
struct Lenient {
  std::string name;
  friend constexpr auto json_record(json::tag<Lenient>) {
    return json::record<Lenient>("Lenient", json::field("name", &Lenient::name)).ignore_unknown().without_array_form();
  }
};

// The control request line: unknown members ignored, token and params defaulted.
struct Request {
  // A free value without a default: null is accepted as an id, but leaving the member out is
  // refused as a missing field.
  Value id;
  std::string method;
  std::string token;
  Value params;
  friend constexpr auto json_record(json::tag<Request>) {
    return json::record<Request>("Request", json::field("id", &Request::id), json::field("method", &Request::method),
                                 json::field("token", &Request::token).or_default(""),
                                 json::field("params", &Request::params).or_default(nullptr))
        .ignore_unknown();
  }
};

enum class ListEnd { head, tail };
// An enum can't hold a friend function, so its declaration is a free function in the enum's own
// namespace, where argument-dependent lookup through json::tag<ListEnd> finds it.
constexpr auto json_enum(json::tag<ListEnd>) {
  using enum ListEnd;
  return json::enumeration<ListEnd>("ListEnd", {{head, "head"}, {tail, "tail"}});
}

enum class Policy { ask, overwrite, skip };
constexpr auto json_enum(json::tag<Policy>) {
  using enum Policy;
  return json::enumeration<Policy>("Policy", {{ask, "ask"}, {overwrite, "overwrite"}, {skip, "skip"}});
}

struct Push {
  std::string key;
  ListEnd end = ListEnd::tail;
  std::optional<Policy> policy;
  friend constexpr auto json_record(json::tag<Push>) {
    return json::record<Push>("Push", json::field("key", &Push::key), json::field("end", &Push::end),
                              json::field("policy", &Push::policy));
  }
};

struct Never {};
struct AfterMillis {
  std::uint32_t millis = 0;
};
// The inherited constructors let Retry{AfterMillis{5}} pick its alternative by type. The
// declaration below lists its cases in the order of these alternatives, so a change to one list
// needs the same change in the other.
struct Retry : std::variant<Never, AfterMillis> {
  using variant::variant;
};
constexpr auto json_enum(json::tag<Retry>) {
  // The member pointer selects what stands for the payload, so the JSON is the bare number,
  // {"after_millis":1000}, without an inner object holding millis.
  return json::tagged<Retry>("Retry", json::unit("never"), json::payload("after_millis", &AfterMillis::millis));
}

// A field with its own JSON form: a colour held as a number, written as
// "#rrggbb".
std::expected<std::uint32_t, std::string> read_colour(const Value& v) {
  const auto* text = v.get_ptr<const std::string*>();
  // Each test guards the next: a value that is no string stops at the null pointer, and a length
  // of exactly 7, the # and six digits, means there is a first character to look at. The refusal
  // names the kind of value found, as in "integer `255`, expected a colour".
  if (text == nullptr || text->size() != 7 || (*text)[0] != '#') {
    return std::unexpected(json::texts::invalid_type(v, "a colour"));
  }
  return static_cast<std::uint32_t>(std::stoul(text->substr(1), nullptr, 16));
}
Value colour_value(const std::uint32_t& rgb) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "#";
  // Takes four bits at a time from the top of a 24-bit colour, at shifts 20, 16, 12, 8, 4 and 0,
  // so there are six digits with leading zeros kept: 1 becomes #000001. Higher bits are dropped.
  // The counter must be signed, since the loop ends by going from 0 to -4.
  for (int shift = 20; shift >= 0; shift -= 4) text += kHex[(rgb >> shift) & 0xF];
  return text;
}
Value colour_schema(json::SchemaGenerator&) { return Value{{"type", "string"}, {"pattern", "^#[0-9a-f]{6}$"}}; }

struct Theme {
  std::string name;
  // The initializer does not make the member optional for the reader: without or_default an absent
  // colour is refused as a missing field.
  std::uint32_t colour = 0;
  friend constexpr auto json_record(json::tag<Theme>) {
    // The reader serves object and array input alike, the value function serves json::write as
    // well as to_value, and describe adds its text to whatever the schema function returns.
    return json::record<Theme>("Theme", json::field("name", &Theme::name),
                               json::field("colour", &Theme::colour)
                                   .read_with(&read_colour)
                                   .value_with(&colour_value)
                                   .schema_with(&colour_schema)
                                   .describe("Accent"));
  }
};

// Reads `text` as R and gives the record written back, or the refusal text.
// Reading the parsed value in place and reading the text (which moves out
// of its own value) must agree.
template <class R>
std::string outcome(const char* text) {
  // Text that is not JSON stops here with a prefix of its own, so it can't be mistaken for a
  // refusal by the record reader.
  auto value = json::parse(text);
  if (!value) return "parse error: " + value.error().message;
  auto record = json::read_record<R>(*value);
  std::string result = record ? "ok " + json::write(*record) : record.error();
  auto moved = json::read_text<R>(text);
  // The check is not fatal: a disagreement is reported with the input, and the caller still gets
  // the first reading to compare with its own expectation.
  EXPECT_EQ(moved ? "ok " + json::write(*moved) : moved.error(), result) << text;
  return result;
}

struct Case {
  // Points to one instantiation, such as outcome<Mode>, so a single table can mix record types.
  std::string (*read)(const char*);
  const char* text;
  const char* expected;  // "ok <written form>" or the refusal text
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

// Present keys are judged first, and only then are absent required fields looked for. So {"zzz":1}
// is refused for its key and not for the missing target. Between an unknown key and a bad value
// the byte order decides: aa is reported before path, and path before zz.
TEST(JsonRecord, FieldLoopFindsTheFirstProblemInKeyOrder) {
  run({
      {outcome<Mode>, R"({})", "missing field `target`"},
      {outcome<Mode>, R"({"target":"h"})", "missing field `path`"},
      {outcome<Mode>, R"({"path":"/x","mode":1})", "missing field `target`"},
      {outcome<AllOptional>, R"({})", R"(ok {"name":null,"limit":null})"},
      {outcome<Mode>, R"({"Target":"h","path":"/x","mode":1})",
       "unknown field `Target`, expected one of `target`, `path`, `mode`"},
      {outcome<Mode>, R"({"zzz":1})", "unknown field `zzz`, expected one of `target`, `path`, `mode`"},
      {outcome<FilePath>, R"({"target":"h","path":"/x","x":1})", "unknown field `x`, expected `target` or `path`"},
      {outcome<Mode>, R"({"target":"h","path":"/x","mode":1,"x":1})",
       "unknown field `x`, expected one of `target`, `path`, `mode`"},
      {outcome<Name>, R"({"x":1})", "unknown field `x`, expected `name`"},
      {outcome<Nothing>, R"({"x":1})", "unknown field `x`, there are no fields"},
      {outcome<Nothing>, R"({})", "ok {}"},
      // "path" sorts before "target", so its problem is the one reported.
      {outcome<FilePath>, R"({"target":true,"path":5})", "invalid type: integer `5`, expected a string"},
      // An unknown key that sorts after a bad value loses to it.
      {outcome<FilePath>, R"({"path":5,"zz":1})", "invalid type: integer `5`, expected a string"},
      {outcome<FilePath>, R"({"aa":1,"path":5})", "unknown field `aa`, expected `target` or `path`"},
      {outcome<FilePath>, R"({"target":null,"path":"/x"})", "invalid type: null, expected a string"},
      {outcome<FilePath>, R"({"target":"","path":""})", R"(ok {"target":"","path":""})"},
      {outcome<AllOptional>, R"({"name":null,"limit":null,"flag":null})", R"(ok {"name":null,"limit":null})"},
      {outcome<AllOptional>, R"({"name":"n","limit":3,"flag":false})", R"(ok {"name":"n","limit":3,"flag":false})"},
      {outcome<AllOptional>, R"({"limit":"3"})", R"(invalid type: string "3", expected u64)"},
  });
}

// Array input is read by position in declared order. Too few elements is an error even for
// optional fields: AllOptional refuses [null,null], since only or_default lets a position be
// absent. For Window, ["a"] fills first, middle falls back to 7, and last, at position 2, fails
// with "invalid length 2" although the array holds one element.
TEST(JsonRecord, RecordLevelFormsAndArrays) {
  run({
      {outcome<FilePath>, R"(["h","/x"])", R"(ok {"target":"h","path":"/x"})"},
      {outcome<FilePath>, R"(["h","/x","y"])", "invalid length 3, expected fewer elements in array"},
      {outcome<FilePath>, R"(["h"])", "invalid length 1, expected struct FilePath with 2 elements"},
      {outcome<FilePath>, R"([])", "invalid length 0, expected struct FilePath with 2 elements"},
      // Elements are read before the length is judged.
      {outcome<FilePath>, R"([1])", "invalid type: integer `1`, expected a string"},
      {outcome<FilePath>, R"(["h",2,3])", "invalid type: integer `2`, expected a string"},
      {outcome<FilePath>, R"("h")", R"(invalid type: string "h", expected struct FilePath)"},
      {outcome<FilePath>, R"(null)", "invalid type: null, expected struct FilePath"},
      {outcome<FilePath>, R"(true)", "invalid type: boolean `true`, expected struct FilePath"},
      {outcome<FilePath>, R"(1.5)", "invalid type: floating point `1.5`, expected struct FilePath"},
      {outcome<Name>, R"([])", "invalid length 0, expected struct Name with 1 element"},
      {outcome<Nothing>, R"([])", "ok {}"},
      {outcome<Nothing>, R"([1])", "invalid length 1, expected fewer elements in array"},
      {outcome<AllOptional>, R"([null,null,null])", R"(ok {"name":null,"limit":null})"},
      {outcome<AllOptional>, R"([null,null])", "invalid length 2, expected struct AllOptional with 3 elements"},
      {outcome<LogRead>, R"(["x"])", R"(ok {"id":"x","after":0})"},
      {outcome<LogRead>, R"(["x",5])", R"(ok {"id":"x","after":5})"},
      {outcome<LogRead>, R"(["x",null])", "invalid type: null, expected u64"},
      // Past the end of the array a defaulted field takes its default and the
      // next required one fails with its own position.
      {outcome<Window>, R"(["a"])", "invalid length 2, expected struct Window with 3 elements"},
      {outcome<Window>, R"(["a",1,"c"])", R"(ok {"first":"a","middle":1,"last":"c"})"},
      {outcome<Lenient>, R"(["a"])", "invalid type: sequence, expected struct Lenient"},
      {outcome<Lenient>, R"({"name":"a","other":[1]})", R"(ok {"name":"a"})"},
      {outcome<Lenient>, R"({"other":1})", "missing field `name`"},
  });
}

// A default stands in for an absent key and not for null: "after":null is refused as a wrong type,
// where an optional field would take it as none.
TEST(JsonRecord, DefaultedFields) {
  run({
      {outcome<LogRead>, R"({"id":"x"})", R"(ok {"id":"x","after":0})"},
      {outcome<LogRead>, R"({"id":"x","after":12})", R"(ok {"id":"x","after":12})"},
      {outcome<LogRead>, R"({"id":"x","after":null})", "invalid type: null, expected u64"},
      {outcome<LogRead>, R"({"after":1})", "missing field `id`"},
      {outcome<Window>, R"({"first":"a","last":"c"})", R"(ok {"first":"a","middle":7,"last":"c"})"},
      {outcome<Collections>, R"({})", R"(ok {"names":[],"counts":{},"extra":null,"flags":[]})"},
  });
}

TEST(JsonRecord, IntegerWidthsAndFoundForms) {
  run({
      {outcome<Numbers>, R"({"u64":0,"size":0})",
       R"(ok {"u8":null,"u16":null,"u32":null,"u64":0,"size":0,"i64":null,"i32":null,"i8":null,"f64":null})"},
      {outcome<Numbers>, R"({"u64":18446744073709551615,"size":18446744073709551615})",
       R"(ok {"u8":null,"u16":null,"u32":null,"u64":18446744073709551615,"size":18446744073709551615,"i64":null,"i32":null,"i8":null,"f64":null})"},
      {outcome<Numbers>, R"({"u64":-1})", "invalid value: integer `-1`, expected u64"},
      {outcome<Numbers>, R"({"size":-1})", "invalid value: integer `-1`, expected usize"},
      {outcome<Numbers>, R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {outcome<Numbers>, R"({"u32":420.0})", "invalid type: floating point `420.0`, expected u32"},
      {outcome<Numbers>, R"({"u32":"644"})", R"(invalid type: string "644", expected u32)"},
      {outcome<Numbers>, R"({"u32":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {outcome<Numbers>, R"({"u16":65535})",
       R"(ok {"u8":null,"u16":65535,"u32":null,"u64":null,"size":null,"i64":null,"i32":null,"i8":null,"f64":null})"},
      {outcome<Numbers>, R"({"u16":65536})", "invalid value: integer `65536`, expected u16"},
      {outcome<Numbers>, R"({"u16":-1})", "invalid value: integer `-1`, expected u16"},
      {outcome<Numbers>, R"({"u16":22.5})", "invalid type: floating point `22.5`, expected u16"},
      {outcome<Numbers>, R"({"u8":256})", "invalid value: integer `256`, expected u8"},
      {outcome<Numbers>, R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {outcome<Numbers>, R"({"i64":-9223372036854775808})",
       R"(ok {"u8":null,"u16":null,"u32":null,"u64":null,"size":null,"i64":-9223372036854775808,"i32":null,"i8":null,"f64":null})"},
      {outcome<Numbers>, R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {outcome<Numbers>, R"({"i8":-129})", "invalid value: integer `-129`, expected i8"},
      // Beyond 64 bits a number is a double.
      {outcome<Numbers>, R"({"u64":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {outcome<Numbers>, R"({"u64":1e21})", "invalid type: floating point `1000000000000000000000.0`, expected u64"},
      {outcome<Numbers>, R"({"u64":1e-7})", "invalid type: floating point `0.0000001`, expected u64"},
      {outcome<Numbers>, R"({"u64":-0.0})", "invalid type: floating point `-0.0`, expected u64"},
      {outcome<Numbers>, R"({"u64":0.1})", "invalid type: floating point `0.1`, expected u64"},
      {outcome<Numbers>, R"({"u64":true})", "invalid type: boolean `true`, expected u64"},
      {outcome<Numbers>, R"({"u64":false})", "invalid type: boolean `false`, expected u64"},
      {outcome<Numbers>, R"({"u64":[]})", "invalid type: sequence, expected u64"},
      {outcome<Numbers>, R"({"u64":{}})", "invalid type: map, expected u64"},
      {outcome<Numbers>, R"({"u64":"a\"b\\c"})", R"(invalid type: string "a\"b\\c", expected u64)"},
      {outcome<Numbers>, R"({"u64":"tab\there\nnul\u0000esc\u001bdel\u007f"})",
       R"(invalid type: string "tab\there\nnul\0esc\u{1b}del\u{7f}", expected u64)"},
      {outcome<Numbers>, R"({"f64":3})",
       R"(ok {"u8":null,"u16":null,"u32":null,"u64":null,"size":null,"i64":null,"i32":null,"i8":null,"f64":3.0})"},
      {outcome<Numbers>, R"({"f64":"3"})", R"(invalid type: string "3", expected f64)"},
  });
}

// Nested records accept the array form too and are written back as objects, so ["h","/a"] for
// source becomes {"target":"h","path":"/a"}. An optional record does not show in the refusal: 5
// for backup is answered with "expected struct FilePath".
TEST(JsonRecord, ListsMapsAndNestedRecords) {
  run({
      {outcome<FilePath>, R"({"target":[],"path":"/"})", "invalid type: sequence, expected a string"},
      {outcome<Collections>, R"({"names":["a",1]})", "invalid type: integer `1`, expected a string"},
      {outcome<Collections>, R"({"names":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {outcome<Collections>, R"({"names":[]})", R"(ok {"names":[],"counts":{},"extra":null,"flags":[]})"},
      {outcome<Collections>, R"({"counts":[]})", "invalid type: sequence, expected a map"},
      {outcome<Collections>, R"({"counts":{"b":2,"a":-1}})", "invalid value: integer `-1`, expected u32"},
      {outcome<Collections>,
       R"({"counts":{"b":2,"B":1,"a":3},"extra":{"z":1,"y":[{"b":1,"a":2}]},"flags":[true,false]})",
       R"(ok {"names":[],"counts":{"B":1,"a":3,"b":2},"extra":{"y":[{"a":2,"b":1}],"z":1},"flags":[true,false]})"},
      {outcome<Copy>, R"({"id":"c","source":["h","/a"],"more":[]})",
       R"(ok {"id":"c","source":{"target":"h","path":"/a"},"backup":null,"more":[]})"},
      {outcome<Copy>, R"({"id":"c","source":"x","more":[]})", R"(invalid type: string "x", expected struct FilePath)"},
      {outcome<Copy>, R"({"id":"c","source":["h"],"more":[]})",
       "invalid length 1, expected struct FilePath with 2 elements"},
      {outcome<Copy>, R"({"id":"c","source":["h","/","x"],"more":[]})",
       "invalid length 3, expected fewer elements in array"},
      {outcome<Copy>, R"({"id":"c","source":{"target":"h","path":"/"},"more":[{"target":"h"}]})",
       "missing field `path`"},
      {outcome<Copy>,
       R"({"id":"c","source":{"target":"h","path":"/"},"backup":{"path":"/b","target":"t"},"more":[["a","b"]]})",
       R"(ok {"id":"c","source":{"target":"h","path":"/"},"backup":{"target":"t","path":"/b"},"more":[{"target":"a","path":"b"}]})"},
      {outcome<Copy>, R"({"id":"c","source":{"target":"h","path":"/"},"backup":5,"more":[]})",
       "invalid type: integer `5`, expected struct FilePath"},
  });
}

// A name may be given bare or as a map with one key and a null payload; both are written back
// bare. After the count, the name is judged before the payload: {"x":1} fails for the unknown x,
// {"head":1} for the 1. Names must match in case, so HEAD is unknown.
TEST(JsonRecord, NamedEnumerations) {
  run({
      {outcome<Push>, R"({"key":"k","end":"head"})", R"(ok {"key":"k","end":"head","policy":null})"},
      {outcome<Push>, R"({"key":"k","end":{"tail":null},"policy":"skip"})",
       R"(ok {"key":"k","end":"tail","policy":"skip"})"},
      {outcome<Push>, R"({"key":"k","end":"HEAD"})", "unknown variant `HEAD`, expected `head` or `tail`"},
      {outcome<Push>, R"({"key":"k","end":{}})", "invalid value: map, expected map with a single key"},
      // The member count is judged before the name.
      {outcome<Push>, R"({"key":"k","end":{"x":null,"y":null}})", "invalid value: map, expected map with a single key"},
      {outcome<Push>, R"({"key":"k","end":{"x":1}})", "unknown variant `x`, expected `head` or `tail`"},
      {outcome<Push>, R"({"key":"k","end":{"head":1}})", "invalid type: integer `1`, expected unit"},
      {outcome<Push>, R"({"key":"k","end":null})", "invalid type: null, expected string or map"},
      {outcome<Push>, R"({"key":"k","end":true})", "invalid type: boolean `true`, expected string or map"},
      {outcome<Push>, R"({"key":"k","end":3})", "invalid type: integer `3`, expected string or map"},
      {outcome<Push>, R"({"key":"k","end":"head","policy":"keep"})",
       "unknown variant `keep`, expected one of `ask`, `overwrite`, `skip`"},
      {outcome<Push>, R"({"key":"k","end":"head","policy":null})", R"(ok {"key":"k","end":"head","policy":null})"},
  });
}

// The form has to fit the case: never takes the bare name or a null payload, while after_millis
// needs its number, so its bare name is refused as a unit variant and a null payload as a wrong
// type for u32.
TEST(JsonRecord, PayloadEnumerations) {
  // outcome goes through read_record, but Retry is declared as an enumeration, so it gets a small
  // reader over read_text.
  const auto read_retry = [](const char* text) -> std::string {
    auto r = json::read_text<Retry>(text);
    return r ? "ok " + json::write(*r) : r.error();
  };
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"("never")", R"(ok "never")"},
      {R"({"never":null})", R"(ok "never")"},
      {R"({"after_millis":1000})", R"(ok {"after_millis":1000})"},
      {R"({"never":1})", "invalid type: integer `1`, expected unit"},
      {R"("after_millis")", "invalid type: unit variant, expected newtype variant"},
      {R"({"after_millis":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"after_millis":null})", "invalid type: null, expected u32"},
      {R"("soon")", "unknown variant `soon`, expected `never` or `after_millis`"},
      {R"({"never":null,"after_millis":1})", "invalid value: map, expected map with a single key"},
      {R"([])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_retry(c.text), c.expected) << c.text;

  EXPECT_EQ(json::to_value(Retry{AfterMillis{5}}), Value::parse(R"({"after_millis":5})"));
  EXPECT_EQ(json::to_value(Retry{Never{}}), Value("never"));
}

TEST(JsonRecord, FieldWithItsOwnForm) {
  run({
      {outcome<Theme>, R"({"name":"dark","colour":"#10a0ff"})", R"(ok {"name":"dark","colour":"#10a0ff"})"},
      {outcome<Theme>, R"(["dark","#000001"])", R"(ok {"name":"dark","colour":"#000001"})"},
      {outcome<Theme>, R"({"name":"dark","colour":255})", "invalid type: integer `255`, expected a colour"},
      {outcome<Theme>, R"({"name":"dark"})", "missing field `colour`"},
  });
  // The digits come out in lowercase whatever the case of the literal. Both sides are Values, so
  // the order of members in the expected text does not matter.
  EXPECT_EQ(json::to_value(Theme{"t", 0xABCDEF}), Value::parse(R"({"colour":"#abcdef","name":"t"})"));
  EXPECT_EQ(json::root_schema<Theme>()["properties"]["colour"],
            Value::parse(R"({"type":"string","pattern":"^#[0-9a-f]{6}$","description":"Accent"})"));
}

// The key-ordered writer must give, byte for byte, the text of the record's
// Value, for every kind of member: nested and optional records, lists of
// them, renamed wire types, fields with their own form, maps, free values,
// enumerations, floats and strings that need escapes.
TEST(JsonRecord, KeyOrderTextIsTheTextOfTheValue) {
  // The wanted text is built the long way, through a Value, and the direct writer is held to it.
  // The second call checks the overload that appends: the "[" already in the string must survive
  // in front of the same text.
  const auto same = [](const auto& record, std::string_view name) {
    const std::string want = json::write(json::to_value(record));
    EXPECT_EQ(json::write_in_key_order(record), want) << name;
    std::string appended = "[";
    json::write_in_key_order(appended, record);
    EXPECT_EQ(appended, "[" + want) << name;
  };
  same(Copy{"c", {"t", "/a"}, std::nullopt, {}}, "copy without backup");
  // The strings hold a quote, a newline, a control byte, a two-byte UTF-8 character and the byte
  // 0xff, which is not valid UTF-8; both writers must treat each alike. The space after \xff ends
  // the escape; without it the letters of "bad" would be taken as more hex digits.
  same(Copy{"c\"\n\x01", {"t", "/\xc3\xa9"}, FilePath{"b", "/b"}, {{"x", "1"}, {"y", "\xff bad"}}},
       "copy with everything");
  // 0755 is an octal literal, so the number written is 493.
  same(Mode{"t", "p", 0755}, "mode");
  same(AllOptional{}, "all optional, none given");
  same(AllOptional{"n", 18446744073709551615u, false}, "all optional, all given");
  same(Window{"a", 7, "z"}, "window");
  same(Nothing{}, "nothing");
  // The smallest int64 is spelled as a subtraction because the minus is applied after the literal,
  // and 9223372036854775808 alone does not fit a signed 64-bit type.
  Numbers numbers{255, 65535, 1, 0, 42, -9223372036854775807 - 1, -5, -128, 0.1};
  same(numbers, "numbers");
  // No text is spelled out for 1e300; the two writers only have to agree on it.
  numbers.f64 = 1e300;
  same(numbers, "large float");
  numbers.f64 = 224.0;
  same(numbers, "integral float");
  same(Numbers{}, "no numbers");
  // The list names keeps b before a, while the members of counts and of the objects inside extra
  // come out in byte order at each level.
  same(Collections{{"b", "a"}, {{"z", 1}, {"a", 2}}, Value::parse(R"({"q":[1,{"b":2,"a":3}]})"), {true, false}},
       "collections");
  same(Collections{}, "empty collections");
  same(Push{"k", ListEnd::head, Policy::skip}, "enumerations");
  same(Push{"k", ListEnd::tail, std::nullopt}, "no policy");
  same(Theme{"dark", 0x10a0ff}, "own form");
  same(Request{Value::parse(R"({"b":1,"a":2})"), "m", "t", Value::parse("[3]")}, "free values");
}

// White space around the object is accepted, but anything else behind it is refused with its
// position. {"id":1,"method":"m"} takes columns 1 to 21, so a second object right after it is
// reported at column 22, and an x after one space at 23. A repeated key is refused inside the free
// params value too.
TEST(JsonRecord, RequestLine) {
  // Some cases check the parser's own messages, which outcome would put behind "parse error: ", so
  // read_text is called directly.
  const auto read_request = [](std::string_view text) -> std::string {
    auto r = json::read_text<Request>(text);
    return r ? "ok " + json::write(*r) : r.error();
  };
  const struct {
    std::string_view text;
    const char* expected;
  } cases[] = {
      {R"({"id":7,"method":"hello"})", R"(ok {"id":7,"method":"hello","token":"","params":null})"},
      {"{\"id\":7,\"method\":\"hello\"}\n", R"(ok {"id":7,"method":"hello","token":"","params":null})"},
      {" \t\r\n{\"id\":null,\"method\":\"m\",\"params\":null} \t\r\n",
       R"(ok {"id":null,"method":"m","token":"","params":null})"},
      {R"({"id":{"b":1,"a":[2]},"method":"m","token":"t","params":{"z":0,"y":1},"jsonrpc":"2.0","extra":[1]})",
       R"(ok {"id":{"a":[2],"b":1},"method":"m","token":"t","params":{"y":1,"z":0}})"},
      {R"({"id":1,"method":"m","token":null})", "invalid type: null, expected a string"},
      {R"({"id":1,"method":"m","token":5})", "invalid type: integer `5`, expected a string"},
      {R"({"method":"m"})", "missing field `id`"},
      {R"({"id":1})", "missing field `method`"},
      {R"({"id":1,"id":2,"method":"m"})", "duplicate field `id`"},
      {R"({"id":1,"method":"m","params":{"a":1,"a":2}})", "duplicate field `a`"},
      {R"({"id":1,"method":"m"} x)", "trailing characters at line 1 column 23"},
      {R"({"id":1,"method":"m"}{"id":2,"method":"m"})", "trailing characters at line 1 column 22"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"{\"id\":1,\"method\":\"\xFF\"}", "invalid UTF-8 in string at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_request(c.text), c.expected) << c.text;
}

std::string nested_params(std::size_t depth) {
  // Builds params as arrays one inside the other; depth 2 gives "params":[[]]}. The object around
  // them adds one more level.
  return R"({"id":1,"method":"m","params":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(JsonRecord, RequestNestingLimit) {
  // The request object itself is the first of the 128 levels.
  EXPECT_TRUE(json::read_text<Request>(nested_params(127)).has_value());
  // 128 arrays and the object make 129 levels. The refusal carries no line or column, unlike the
  // syntax errors above.
  EXPECT_EQ(json::read_text<Request>(nested_params(128)).error(), "recursion limit exceeded");
}

TEST(JsonRecord, FieldKeyAndNames) {
  // Keys are numbered from 0 in declared order, so mode has key 2 although it comes first in byte
  // order.
  EXPECT_EQ(json::field_key<Mode>("mode"), 2u);
  EXPECT_EQ(json::field_key<Mode>("MODE").error(), "unknown field `MODE`, expected one of `target`, `path`, `mode`");
  EXPECT_EQ(json::schema_name<Mode>(), "Mode");
  // get_ref points into a temporary Value that lives until the end of the whole expression.
  // Storing the reference under a name first would leave it dangling before it was read.
  EXPECT_EQ(json::read_object<FilePath>(Value::parse(R"({"path":"/"})").get_ref<const Value::object_t&>()).error(),
            "missing field `target`");
  EXPECT_EQ(json::read_array<FilePath>(Value::parse(R"(["h","/"])").get_ref<const Value::array_t&>())->path, "/");
}

TEST(JsonRecord, WritesDeclaredOrderAndValueFormSorted) {
  // write follows the declaration at each level, while to_value sorts members by byte, putting
  // backup before id. Only members are sorted: the list keeps z before y in both texts.
  Copy copy{"c1", {"h", "/a"}, std::nullopt, {{"z", "/z"}, {"y", "/y"}}};
  EXPECT_EQ(
      json::write(copy),
      R"({"id":"c1","source":{"target":"h","path":"/a"},"backup":null,"more":[{"target":"z","path":"/z"},{"target":"y","path":"/y"}]})");
  EXPECT_EQ(
      json::write(json::to_value(copy)),
      R"({"backup":null,"id":"c1","more":[{"path":"/z","target":"z"},{"path":"/y","target":"y"}],"source":{"path":"/a","target":"h"}})");

  AllOptional none;
  // omit_if_none holds for the Value form as well: flag is absent here, not null.
  EXPECT_EQ(json::write(json::to_value(none)), R"({"limit":null,"name":null})");

  std::string out = "prefix:";
  json::write_to(out, FilePath{"a\"b", "\n"});
  EXPECT_EQ(out, R"(prefix:{"target":"a\"b","path":"\n"})");
}

TEST(JsonRecord, RoundTrips) {
  // The first record is as empty as it can be, the second holds quotes, a backslash, a control
  // byte and a UTF-8 character, so an escape that reading did not undo would show up as a
  // difference.
  const Copy copies[] = {
      {"", {"", ""}, std::nullopt, {}},
      {"id \"quoted\" \\ /", {"h\x01", "/p\xC3\xA9"}, FilePath{"b", "c"}, {{"1", "2"}, {"3", "4"}}},
  };
  for (const Copy& copy : copies) {
    auto back = json::read_text<Copy>(json::write(copy));
    // This check is fatal because the next line dereferences back, which holds no record after a
    // refusal.
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, copy);
    // The second route skips the text and reads a Value whose members are in byte order, so the
    // result must not depend on the order of members.
    auto from_value = json::read<Copy>(json::to_value(copy));
    ASSERT_TRUE(from_value.has_value()) << from_value.error();
    EXPECT_EQ(*from_value, copy);
  }
}

}  // namespace
