// Schemas from declarations: the record shape, the nullable form, $defs and
// their names, and the manifest writer's byte-exact member order, checked
// against the published texts of the wire registry.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "tarno/json/record.hpp"
#include "tarno/platform/bytes.hpp"

namespace {

namespace json = tarno::json;
using json::Value;

// Expected schemas are compared as Values, so spacing and member order in their texts do not
// matter, while the order inside arrays such as "required" does.
Value parsed(const char* text) { return Value::parse(text); }

std::string sha256_hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two lowercase digits, the high half first, so 0xfb becomes "fb" and the 32
  // bytes become 64 characters. The element type must be unsigned: a negative byte would shift to
  // a negative index into kHex.
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

struct FilePath {
  std::string target;
  std::string path;
  friend constexpr auto json_record(json::tag<FilePath>) {
    return json::record<FilePath>("FilePath", json::field("target", &FilePath::target),
                                  json::field("path", &FilePath::path));
  }
};

struct Mode {
  std::string target;
  std::string path;
  std::uint32_t mode = 0;
  friend constexpr auto json_record(json::tag<Mode>) {
    return json::record<Mode>("Mode", json::field("target", &Mode::target), json::field("path", &Mode::path),
                              json::field("mode", &Mode::mode));
  }
};

enum class Encoding { text, base64 };
constexpr auto json_enum(json::tag<Encoding>) {
  using enum Encoding;
  return json::enumeration<Encoding>("Encoding", {{text, "text"}, {base64, "base64"}});
}

// Has a field for each schema form checked in FieldSubschemas. The member initializers do not
// reach the schema, only or_default does: after has "default":0, while level, also initialized to
// 0, has no default and is required.
struct Everything {
  std::optional<std::string> name;
  std::optional<std::uint64_t> limit;
  std::optional<FilePath> location;
  std::optional<Encoding> encoding;
  std::uint64_t after = 0;
  std::uint8_t level = 0;
  std::uint16_t port = 0;
  std::int64_t offset = 0;
  // The wire type comes from as<json::usize>, so the format is "uint" and not the "uint64" that
  // the C++ type gives elsewhere.
  std::uint64_t size = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::uint32_t> counts;
  // A free value puts no limit on its content, so its schema holds nothing but the description. It
  // is still required, because it has no default.
  Value extra;
  // The default is itself null and must be shown as "default":null, not dropped as if no default
  // had been declared.
  Value params;
  std::optional<std::vector<std::string>> maybe_tags;
  // Declared with an empty description, for which the schema has no "description" member at all.
  std::string kind;
  friend constexpr auto json_record(json::tag<Everything>) {
    return json::record<Everything>(
        "Everything", json::field("name", &Everything::name).describe("Display name"),
        json::field("limit", &Everything::limit), json::field("location", &Everything::location).describe("Where"),
        json::field("encoding", &Everything::encoding), json::field("after", &Everything::after).or_default(0),
        json::field("level", &Everything::level), json::field("port", &Everything::port),
        json::field("offset", &Everything::offset), json::field("size", &Everything::size).as<json::usize>(),
        json::field("tags", &Everything::tags), json::field("counts", &Everything::counts),
        json::field("extra", &Everything::extra).describe("Anything"),
        json::field("params", &Everything::params).or_default(nullptr),
        json::field("maybe_tags", &Everything::maybe_tags),
        json::field("kind", &Everything::kind).or_default("plain").describe(""));
  }
};

struct AllOptional {
  std::optional<std::string> name;
  friend constexpr auto json_record(json::tag<AllOptional>) {
    return json::record<AllOptional>("AllOptional", json::field("name", &AllOptional::name));
  }
};

TEST(JsonSchema, RecordRootSchema) {
  // "required" lists the fields in declared order, target, path, mode, and as an array it is
  // compared in that order. In "properties" the declared order is lost, since object members are
  // sorted.
  EXPECT_EQ(json::root_schema<Mode>(), parsed(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "properties": {
      "mode": {"format": "uint32", "minimum": 0, "type": "integer"},
      "path": {"type": "string"},
      "target": {"type": "string"}
    },
    "required": ["target", "path", "mode"],
    "title": "Mode",
    "type": "object"})"));
  // Agents receive the value; its members are in byte order.
  EXPECT_EQ(
      json::write(json::root_schema<Mode>()),
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,"properties":{"mode":{"format":"uint32","minimum":0,"type":"integer"},"path":{"type":"string"},"target":{"type":"string"}},"required":["target","path","mode"],"title":"Mode","type":"object"})");

  // With no required field the member "required" is left out and not written as an empty array;
  // "$defs" is likewise absent when no other named type is used.
  const Value optional = json::root_schema<AllOptional>();
  EXPECT_FALSE(optional.contains("required"));
  EXPECT_FALSE(optional.contains("$defs"));
}

TEST(JsonSchema, FieldSubschemas) {
  const Value schema = json::root_schema<Everything>();
  // A reference into schema, which is a named object so that it outlives the loop below.
  const Value& p = schema["properties"];
  const struct {
    const char* field;
    const char* subschema;
  } cases[] = {
      {"name", R"({"type":["string","null"],"description":"Display name"})"},
      {"limit", R"({"type":["integer","null"],"format":"uint64","minimum":0})"},
      {"location", R"({"anyOf":[{"$ref":"#/$defs/FilePath"},{"type":"null"}],"description":"Where"})"},
      {"encoding", R"({"anyOf":[{"$ref":"#/$defs/Encoding"},{"type":"null"}]})"},
      {"after", R"({"type":"integer","format":"uint64","minimum":0,"default":0})"},
      {"level", R"({"type":"integer","format":"uint8","minimum":0,"maximum":255})"},
      {"port", R"({"type":"integer","format":"uint16","minimum":0,"maximum":65535})"},
      {"offset", R"({"type":"integer","format":"int64"})"},
      {"size", R"({"type":"integer","format":"uint","minimum":0})"},
      {"tags", R"({"type":"array","items":{"type":"string"}})"},
      {"counts", R"({"type":"object","additionalProperties":{"type":"integer","format":"uint32","minimum":0}})"},
      {"extra", R"({"description":"Anything"})"},
      {"params", R"({"default":null})"},
      {"maybe_tags", R"({"type":["array","null"],"items":{"type":"string"}})"},
      {"kind", R"({"type":"string","default":"plain"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(p[c.field], parsed(c.subschema)) << c.field;
  // Of the fifteen fields, five are optional and three have a default (after, params, kind). The
  // seven that remain are listed in declared order.
  EXPECT_EQ(schema["required"], parsed(R"(["level","port","offset","size","tags","counts","extra"])"));
  // Named types are stored once here and referred to by "$ref". They carry no "title", which
  // appears on the root schema only, and the root type itself is not listed.
  EXPECT_EQ(schema["$defs"], parsed(R"({
    "Encoding": {"type": "string", "enum": ["text", "base64"]},
    "FilePath": {"type": "object", "additionalProperties": false,
                 "properties": {"target": {"type": "string"}, "path": {"type": "string"}},
                 "required": ["target", "path"]}})"));
}

// The result depends on the shape. A plain type gains "null" in its type list and null in its
// enum, in both where both are present. A "$ref", oneOf, allOf or if can't be extended in place,
// so it is wrapped in an anyOf next to {"type":"null"}. A type list, enum or lone anyOf that
// already admits null comes back unchanged, so null is not added twice.
TEST(JsonSchema, NullableForm) {
  const struct {
    const char* schema;
    const char* nullable;
  } cases[] = {
      {"true", "true"},
      {"false", R"({"type":"null"})"},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", R"({"anyOf":[{"type":"string"},{"type":"null"}]})"},
      {R"({"anyOf":[{"type":["string","null"]}]})", R"({"anyOf":[{"type":["string","null"]}]})"},
      {R"({"anyOf":[{"type":"string"}]})", R"({"anyOf":[{"anyOf":[{"type":"string"}]},{"type":"null"}]})"},
      // Not an anyOf alone: wrapped although a branch admits null.
      {R"({"anyOf":[{"type":"null"}],"description":"d"})",
       R"({"anyOf":[{"anyOf":[{"type":"null"}],"description":"d"},{"type":"null"}]})"},
      {R"({"$ref":"#/$defs/X"})", R"({"anyOf":[{"$ref":"#/$defs/X"},{"type":"null"}]})"},
      {R"({"oneOf":[{"type":"string"}]})", R"({"anyOf":[{"oneOf":[{"type":"string"}]},{"type":"null"}]})"},
      {R"({"allOf":[{"type":"string"}]})", R"({"anyOf":[{"allOf":[{"type":"string"}]},{"type":"null"}]})"},
      {R"({"if":{"type":"string"}})", R"({"anyOf":[{"if":{"type":"string"}},{"type":"null"}]})"},
      {R"({"type":"string"})", R"({"type":["string","null"]})"},
      {R"({"type":"null"})", R"({"type":"null"})"},
      {R"({"type":["integer","string"]})", R"({"type":["integer","string","null"]})"},
      {R"({"type":["null","string"]})", R"({"type":["null","string"]})"},
      {R"({"const":"a"})", R"({"enum":["a",null]})"},
      {R"({"const":null})", R"({})"},
      {R"({"type":"string","enum":["a","b"]})", R"({"type":["string","null"],"enum":["a","b",null]})"},
      {R"({"enum":[null,"a"]})", R"({"enum":[null,"a"]})"},
      {R"({})", R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::nullable(parsed(c.schema)), parsed(c.nullable)) << c.schema;
}

namespace first {
// The first of three different types that all declare the name "Item"; the C++ namespaces do not
// show in the schema, so the names collide there.
struct Item {
  std::string a;
  friend constexpr auto json_record(json::tag<Item>) { return json::record<Item>("Item", json::field("a", &Item::a)); }
};
}  // namespace first
namespace second {
struct Item {
  std::uint32_t b = 0;
  friend constexpr auto json_record(json::tag<Item>) { return json::record<Item>("Item", json::field("b", &Item::b)); }
};
}  // namespace second
namespace third {
enum class Item { x };
constexpr auto json_enum(json::tag<Item>) { return json::enumeration<Item>("Item", {{Item::x, "x"}}); }
}  // namespace third

// Uses the three Item types in turn and then the first one again, which must find its earlier
// definition and not be given a fourth name.
struct Holder {
  first::Item one;
  second::Item two;
  std::vector<third::Item> three;
  std::optional<first::Item> again;
  friend constexpr auto json_record(json::tag<Holder>) {
    return json::record<Holder>("Holder", json::field("one", &Holder::one), json::field("two", &Holder::two),
                                json::field("three", &Holder::three), json::field("again", &Holder::again));
  }
};

TEST(JsonSchema, SameNameDifferentTypesGetSuffixes) {
  // Names are given out in the order the types are met: first::Item keeps "Item", second::Item
  // becomes "Item2" and third::Item, reached through a list, "Item3". Types are told apart by
  // identity and not by name, so the field again refers to "Item" once more.
  const Value schema = json::root_schema<Holder>();
  EXPECT_EQ(schema["properties"], parsed(R"({
    "one": {"$ref": "#/$defs/Item"},
    "two": {"$ref": "#/$defs/Item2"},
    "three": {"type": "array", "items": {"$ref": "#/$defs/Item3"}},
    "again": {"anyOf": [{"$ref": "#/$defs/Item"}, {"type": "null"}]}})"));
  EXPECT_EQ(schema["$defs"]["Item"]["properties"], parsed(R"({"a":{"type":"string"}})"));
  EXPECT_EQ(schema["$defs"]["Item2"]["properties"],
            parsed(R"({"b":{"type":"integer","format":"uint32","minimum":0}})"));
  // The enumeration shares the numbering with the records, so the suffix does not depend on the
  // kind of type.
  EXPECT_EQ(schema["$defs"]["Item3"], parsed(R"({"type":"string","enum":["x"]})"));

  // Every root schema starts from a fresh generator.
  EXPECT_EQ(json::root_schema<second::Item>()["title"], "Item");
  // As a root the same type has the plain title "Item", with no trace of the suffix it got inside
  // Holder, and it needs no definitions.
  EXPECT_FALSE(json::root_schema<second::Item>().contains("$defs"));
}

struct Tree {
  std::string name;
  // A vector of the type being defined is allowed, because std::vector accepts an incomplete
  // element type as long as the type is complete before its members are used.
  std::vector<Tree> children;
  friend constexpr auto json_record(json::tag<Tree>) {
    return json::record<Tree>("Tree", json::field("name", &Tree::name), json::field("children", &Tree::children));
  }
};

TEST(JsonSchema, SelfReferenceIsStoredOnce) {
  // The root is written out in place and refers to a stored copy of itself under "$defs". Inside
  // that copy children is again a "$ref", which is what ends the recursion; the size of 1 shows
  // that no further copy is made.
  const Value schema = json::root_schema<Tree>();
  EXPECT_EQ(schema["properties"]["children"], parsed(R"({"type":"array","items":{"$ref":"#/$defs/Tree"}})"));
  EXPECT_EQ(schema["$defs"]["Tree"]["properties"]["children"]["items"], parsed(R"({"$ref":"#/$defs/Tree"})"));
  EXPECT_EQ(schema["$defs"].size(), 1u);
}

TEST(JsonSchema, OrderedWriterMemberOrder) {
  // The members are deliberately out of order, and keys such as type, title and $id also appear
  // inside plain data, where they must get no special place.
  const Value schema = parsed(R"({
    "$defs": {"B": {"type": "string"}, "A": {"title": "t", "enum": [1]}},
    "zeta": 1, "additionalProperties": {"type": "integer", "$id": "x"},
    "properties": {"b": {"format": "f", "type": "integer"}, "a": true},
    "format": "fmt", "type": "object", "description": "d", "title": "T",
    "$schema": "s", "$id": "i", "definitions": {"D": false},
    "default": {"b": 1, "type": 2, "a": 3},
    "examples": [{"type": 1, "a": 2}],
    "x-extra": {"title": 1, "a": 2},
    "anyOf": [{"type": "string", "$id": "y"}, 3],
    "dependentSchemas": {"q": {"type": "null", "$schema": "z"}}})");
  // $id, $schema, title, description, type, format, properties and additionalProperties come
  // first, other members follow in byte order, and $defs and definitions close. The rule applies
  // again wherever a schema stands, as in properties, anyOf, dependentSchemas and $defs. Inside
  // default, examples and x-extra the objects are data and stay in byte order, so default ends
  // with type, which in a schema would come ahead.
  EXPECT_EQ(json::write_schema_ordered(schema),
            R"({"$id":"i","$schema":"s","title":"T","description":"d","type":"object","format":"fmt",)"
            R"("properties":{"a":true,"b":{"type":"integer","format":"f"}},)"
            R"("additionalProperties":{"$id":"x","type":"integer"},"anyOf":[{"$id":"y","type":"string"},3],)"
            R"("default":{"a":3,"b":1,"type":2},"dependentSchemas":{"q":{"$schema":"z","type":"null"}},)"
            R"("examples":[{"a":2,"type":1}],"x-extra":{"a":2,"title":1},"zeta":1,)"
            R"("$defs":{"A":{"title":"t","enum":[1]},"B":{"type":"string"}},"definitions":{"D":false}})");
  // A schema may be a bare boolean, which has no members to order and is written as it is.
  EXPECT_EQ(json::write_schema_ordered(Value(true)), "true");
}

// ---- The wire error types and registry records, as the manifest shows them ----

enum class ErrorCode {
  method_not_found,
  permission_denied,
  invalid_request,
  resource_limit,
  rate_limited,
  internal,
  not_found,
  resource_busy,
  control_required,
  disconnected,
};
constexpr auto json_enum(json::tag<ErrorCode>) {
  using enum ErrorCode;
  // The order of this list is the order of "enum" in the schema. Moving, adding or renaming an
  // entry changes the golden texts below together with their lengths and the digest.
  return json::enumeration<ErrorCode>("ErrorCode", {{method_not_found, "method_not_found"},
                                                    {permission_denied, "permission_denied"},
                                                    {invalid_request, "invalid_request"},
                                                    {resource_limit, "resource_limit"},
                                                    {rate_limited, "rate_limited"},
                                                    {internal, "internal"},
                                                    {not_found, "not_found"},
                                                    {resource_busy, "resource_busy"},
                                                    {control_required, "control_required"},
                                                    {disconnected, "disconnected"}});
}

enum class DenialReason { missing_grant, user_declined };
constexpr auto json_enum(json::tag<DenialReason>) {
  using enum DenialReason;
  return json::enumeration<DenialReason>("DenialReason",
                                         {{missing_grant, "missing_grant"}, {user_declined, "user_declined"}});
}

// std::monostate stands for the unit case "none". It is the first alternative, so a
// default-constructed ErrorParams holds it and is written as "none".
struct ErrorParams : std::variant<std::monostate, DenialReason> {
  using variant::variant;
};
constexpr auto json_enum(json::tag<ErrorParams>) {
  return json::tagged<ErrorParams>("ErrorParams", json::unit("none"), json::payload("permission_denied"));
}

// The alternatives are only standard and built-in types, so a plain std::variant of them would not
// lead argument-dependent lookup to this namespace. The derived struct does, and its json_enum is
// found.
struct Retry : std::variant<std::monostate, std::uint32_t> {
  using variant::variant;
};
constexpr auto json_enum(json::tag<Retry>) {
  // No member pointer is given, unlike a payload held in a struct: the alternative itself, the
  // 32-bit number, is the payload.
  return json::tagged<Retry>("Retry", json::unit("never"), json::payload("after_millis"));
}

// ignore_unknown shows in the schema as well: the object has no "additionalProperties":false,
// which the closed records carry.
struct ApiError {
  ErrorCode code = ErrorCode::internal;
  ErrorParams params;
  Retry retry;
  std::string trace_id;
  friend constexpr auto json_record(json::tag<ApiError>) {
    return json::record<ApiError>("ApiError", json::field("code", &ApiError::code),
                                  json::field("params", &ApiError::params), json::field("retry", &ApiError::retry),
                                  json::field("trace_id", &ApiError::trace_id))
        .ignore_unknown();
  }
};

enum class Capability { terminal_open, terminal_input };
constexpr auto json_enum(json::tag<Capability>) {
  using enum Capability;
  return json::enumeration<Capability>("Capability",
                                       {{terminal_open, "terminal_open"}, {terminal_input, "terminal_input"}});
}

// The quotes are part of the string, since it is inserted into the expected texts as a complete
// JSON string.
const std::string kMeta = R"("https://json-schema.org/draft/2020-12/schema")";

TEST(JsonSchema, ManifestGoldenTexts) {
  // An enumeration can be a root too. There it has a "title" between "$schema" and "type", while
  // the same type under "$defs" in the ApiError text has none.
  const std::string error_codes = json::write_schema_ordered(json::root_schema<ErrorCode>());
  EXPECT_EQ(
      error_codes,
      R"({"$schema":)" + kMeta +
          R"(,"title":"ErrorCode","type":"string","enum":["method_not_found","permission_denied","invalid_request","resource_limit","rate_limited","internal","not_found","resource_busy","control_required","disconnected"]})");
  EXPECT_EQ(error_codes.size(), 265u);

  const std::string capabilities = json::write_schema_ordered(json::root_schema<Capability>());
  EXPECT_EQ(capabilities, R"({"$schema":)" + kMeta +
                              R"(,"title":"Capability","type":"string","enum":["terminal_open","terminal_input"]})");
  EXPECT_EQ(capabilities.size(), 137u);

  // "$defs" also gathers types reached indirectly: DenialReason is used only inside ErrorParams. A
  // tagged enumeration becomes a oneOf, with the unit name as a string branch and the payload as
  // an object branch that has one required key and allows no others, which matches the single-key
  // form that is written.
  const std::string errors = json::write_schema_ordered(json::root_schema<ApiError>());
  EXPECT_EQ(
      errors,
      R"({"$schema":)" + kMeta +
          R"(,"title":"ApiError","type":"object","properties":{"code":{"$ref":"#/$defs/ErrorCode"},"params":{"$ref":"#/$defs/ErrorParams"},"retry":{"$ref":"#/$defs/Retry"},"trace_id":{"type":"string"}},"required":["code","params","retry","trace_id"],"$defs":{"DenialReason":{"type":"string","enum":["missing_grant","user_declined"]},"ErrorCode":{"type":"string","enum":["method_not_found","permission_denied","invalid_request","resource_limit","rate_limited","internal","not_found","resource_busy","control_required","disconnected"]},"ErrorParams":{"oneOf":[{"type":"string","enum":["none"]},{"type":"object","properties":{"permission_denied":{"$ref":"#/$defs/DenialReason"}},"additionalProperties":false,"required":["permission_denied"]}]},"Retry":{"oneOf":[{"type":"string","enum":["never"]},{"type":"object","properties":{"after_millis":{"type":"integer","format":"uint32","minimum":0}},"additionalProperties":false,"required":["after_millis"]}]}}})");
  EXPECT_EQ(errors.size(), 995u);
  EXPECT_EQ(sha256_hex(errors), "fbd87daa1967b4bdaf05ad7aa157f233c38377af32c330e60464e9a7c5a74179");
}

TEST(JsonSchema, ApiErrorForms) {
  // The number is given as std::uint32_t because a plain int would need a narrowing conversion,
  // which the variant's converting constructor does not accept.
  const ApiError limited{ErrorCode::rate_limited, ErrorParams{}, Retry{std::uint32_t{1000}}, "t"};
  EXPECT_EQ(json::write(limited),
            R"({"code":"rate_limited","params":"none","retry":{"after_millis":1000},"trace_id":"t"})");
  const ApiError denied{ErrorCode::permission_denied, ErrorParams{DenialReason::missing_grant}, Retry{}, "u"};
  EXPECT_EQ(
      json::write(denied),
      R"({"code":"permission_denied","params":{"permission_denied":"missing_grant"},"retry":"never","trace_id":"u"})");
  // Reads back what was just written, so the two tagged members are checked in both directions.
  auto back = json::read_text<ApiError>(json::write(denied));
  // This must be fatal, since the lines below dereference back.
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(std::get<1>(back->params), DenialReason::missing_grant);
  // Index 0 is the std::monostate alternative, so the text "never" was read as the unit case.
  EXPECT_EQ(back->retry.index(), 0u);
  // ApiError skips what it does not know.
  EXPECT_TRUE(json::read_text<ApiError>(R"({"code":"internal","params":"none","retry":"never","trace_id":"","x":1})"));
}

// The registry's method entries: records written in declared order with
// schema-valued members written by the manifest writer.

struct CoreStatus {
  // A record without fields has neither "properties" nor "required" in its schema, only the type
  // and "additionalProperties":false, as the text for CoreShutdown below shows.
  friend constexpr auto json_record(json::tag<CoreStatus>) { return json::record<CoreStatus>("CoreStatus"); }
};
struct CoreStatusInfo {
  std::string version;
  std::uint32_t pid = 0;
  friend constexpr auto json_record(json::tag<CoreStatusInfo>) {
    return json::record<CoreStatusInfo>("CoreStatusInfo", json::field("version", &CoreStatusInfo::version),
                                        json::field("pid", &CoreStatusInfo::pid));
  }
};
struct CoreShutdown {
  friend constexpr auto json_record(json::tag<CoreShutdown>) { return json::record<CoreShutdown>("CoreShutdown"); }
};
struct ControlAck {
  friend constexpr auto json_record(json::tag<ControlAck>) { return json::record<ControlAck>("ControlAck"); }
};

// Starts from the schema that tarno::Bytes has by itself, an array of uint8 numbers, and adds a
// limit on its length. That schema is written in place and not as a "$ref", so maxItems lands
// beside "items" and belongs to this field alone.
Value input_data_schema(json::SchemaGenerator& gen) {
  Value s = gen.subschema<tarno::Bytes>();
  s["maxItems"] = 32768;
  return s;
}

struct TerminalInput {
  std::string id;
  std::uint64_t generation = 0;
  tarno::Bytes data;
  friend constexpr auto json_record(json::tag<TerminalInput>) {
    // Only data has a schema function of its own; TerminalOutputChunk below has the same member
    // type and keeps the plain schema without maxItems.
    return json::record<TerminalInput>("TerminalInput", json::field("id", &TerminalInput::id),
                                       json::field("generation", &TerminalInput::generation),
                                       json::field("data", &TerminalInput::data).schema_with(&input_data_schema));
  }
};
struct TerminalResize {
  std::string id;
  std::uint64_t generation = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend constexpr auto json_record(json::tag<TerminalResize>) {
    return json::record<TerminalResize>("TerminalResize", json::field("id", &TerminalResize::id),
                                        json::field("generation", &TerminalResize::generation),
                                        json::field("cols", &TerminalResize::cols),
                                        json::field("rows", &TerminalResize::rows));
  }
};
struct TerminalOutput {
  std::string id;
  std::uint64_t cursor = 0;
  friend constexpr auto json_record(json::tag<TerminalOutput>) {
    return json::record<TerminalOutput>("TerminalOutput", json::field("id", &TerminalOutput::id),
                                        json::field("cursor", &TerminalOutput::cursor));
  }
};
struct TerminalOutputChunk {
  std::uint64_t cursor = 0;
  bool gap = false;
  tarno::Bytes data;
  friend constexpr auto json_record(json::tag<TerminalOutputChunk>) {
    return json::record<TerminalOutputChunk>("TerminalOutputChunk", json::field("cursor", &TerminalOutputChunk::cursor),
                                             json::field("gap", &TerminalOutputChunk::gap),
                                             json::field("data", &TerminalOutputChunk::data));
  }
};

struct Access {
  bool desktop = false;
  bool cli = false;
  // Declared without omit_if_none, so an entry with no agent capability still shows "agent":null.
  std::optional<Capability> agent;
  friend constexpr auto json_record(json::tag<Access>) {
    return json::record<Access>("Access", json::field("desktop", &Access::desktop), json::field("cli", &Access::cli),
                                json::field("agent", &Access::agent));
  }
};
enum class ScopeKind { global, target };
constexpr auto json_enum(json::tag<ScopeKind>) {
  return json::enumeration<ScopeKind>("ScopeKind", {{ScopeKind::global, "global"}, {ScopeKind::target, "target"}});
}
enum class Lane { interactive, bulk, background };
constexpr auto json_enum(json::tag<Lane>) {
  using enum Lane;
  return json::enumeration<Lane>("Lane", {{interactive, "interactive"}, {bulk, "bulk"}, {background, "background"}});
}
enum class BlockingPool { db, fs, cpu };
constexpr auto json_enum(json::tag<BlockingPool>) {
  using enum BlockingPool;
  return json::enumeration<BlockingPool>("BlockingPool", {{db, "db"}, {fs, "fs"}, {cpu, "cpu"}});
}
// The unit case is "async", held by a default-constructed Exec. The other case wraps a pool name,
// so the written form changes from a string to an object such as {"blocking":"db"}.
struct Exec : std::variant<std::monostate, BlockingPool> {
  using variant::variant;
};
constexpr auto json_enum(json::tag<Exec>) {
  return json::tagged<Exec>("Exec", json::unit("async"), json::payload("blocking"));
}
enum class Audit { summary };
constexpr auto json_enum(json::tag<Audit>) { return json::enumeration<Audit>("Audit", {{Audit::summary, "summary"}}); }
struct RateLimit {
  std::uint16_t per_second = 0;
  friend constexpr auto json_record(json::tag<RateLimit>) {
    return json::record<RateLimit>("RateLimit", json::field("per_second", &RateLimit::per_second));
  }
};

// The order of the fields in the declaration is the order of members in the written entry, and so
// part of the bytes that the length and digest checks cover.
struct MethodManifest {
  std::uint16_t id = 0;
  std::string name;
  std::string summary;
  Access access;
  ScopeKind scope = ScopeKind::global;
  Lane lane = Lane::interactive;
  Exec exec;
  Audit audit = Audit::summary;
  RateLimit rate;
  std::optional<std::string> cli;
  bool streaming = false;
  // Holds a schema as a free Value, whose members are in byte order. Written as an ordinary field
  // it would come out in that order; write_with hands it to the schema writer, so title and type
  // come ahead of additionalProperties.
  Value request;
  Value response;
  // Field names in declared order, which "properties" in the schema does not keep. The list is
  // supplied by the caller and not derived from the record, so it has to be changed along with the
  // record's declaration.
  std::vector<std::string> request_order;
  std::vector<std::string> response_order;
  friend constexpr auto json_record(json::tag<MethodManifest>) {
    using M = MethodManifest;
    return json::record<M>(
        "MethodManifest", json::field("id", &M::id), json::field("name", &M::name), json::field("summary", &M::summary),
        json::field("access", &M::access), json::field("scope", &M::scope), json::field("lane", &M::lane),
        json::field("exec", &M::exec), json::field("audit", &M::audit), json::field("rate", &M::rate),
        json::field("cli", &M::cli), json::field("streaming", &M::streaming),
        json::field("request", &M::request).write_with(&json::write_schema_ordered_to),
        json::field("response", &M::response).write_with(&json::write_schema_ordered_to),
        json::field("request_order", &M::request_order), json::field("response_order", &M::response_order));
  }
};

// The two type arguments supply only the schemas; everything that varies otherwise comes in as a
// parameter, and access, scope, lane, exec and audit are the same for each entry built here.
template <class Request, class Response>
MethodManifest method(std::uint16_t id, std::string name, std::string summary, std::uint16_t rate,
                      std::optional<std::string> cli, bool streaming, std::vector<std::string> request_order,
                      std::vector<std::string> response_order) {
  // The values are matched to members by position. Several neighbours share a type, such as name
  // and summary or the two order lists, so swapping them would still compile and show only in the
  // written text.
  return MethodManifest{id,
                        std::move(name),
                        std::move(summary),
                        Access{true, true, std::nullopt},
                        ScopeKind::global,
                        Lane::interactive,
                        Exec{},
                        Audit::summary,
                        RateLimit{rate},
                        std::move(cli),
                        streaming,
                        json::root_schema<Request>(),
                        json::root_schema<Response>(),
                        std::move(request_order),
                        std::move(response_order)};
}

TEST(JsonSchema, ManifestMethodEntries) {
  // The position in this list is one less than the method's id, so methods[1] below is id 2 and
  // methods[2] is id 3.
  const std::vector<MethodManifest> methods = {
      method<CoreStatus, CoreStatusInfo>(1, "lifecycle.status", "Report the running core version and process ID.", 20,
                                         "status", false, {}, {"version", "pid"}),
      method<CoreShutdown, ControlAck>(2, "lifecycle.shutdown", "Acknowledge shutdown and stop the core.", 2,
                                       std::nullopt, false, {}, {}),
      method<TerminalInput, ControlAck>(3, "terminal.input", "Deliver raw input bytes to an active terminal.", 300,
                                        std::nullopt, false, {"id", "generation", "data"}, {}),
      method<TerminalResize, ControlAck>(4, "terminal.resize", "Set the terminal grid dimensions.", 100, std::nullopt,
                                         false, {"id", "generation", "cols", "rows"}, {}),
      method<TerminalOutput, TerminalOutputChunk>(
          5, "terminal.output", "Read terminal output from a retained byte cursor using stream credits.", 256,
          std::nullopt, true, {"id", "cursor"}, {"cursor", "gap", "data"}),
  };

  // One entry is compared in full, chosen with both records empty so that the text stays short.
  // The embedded schemas keep their own order inside an entry that follows the declaration.
  const std::string shutdown = json::write(methods[1]);
  EXPECT_EQ(
      shutdown,
      R"({"id":2,"name":"lifecycle.shutdown","summary":"Acknowledge shutdown and stop the core.","access":{"desktop":true,"cli":true,"agent":null},"scope":"global","lane":"interactive","exec":"async","audit":"summary","rate":{"per_second":2},"cli":null,"streaming":false,"request":{"$schema":)" +
          kMeta + R"(,"title":"CoreShutdown","type":"object","additionalProperties":false},"response":{"$schema":)" +
          kMeta +
          R"(,"title":"ControlAck","type":"object","additionalProperties":false},"request_order":[],"response_order":[]})");
  EXPECT_EQ(shutdown.size(), 574u);

  // Here the schema writer is called directly on the stored Value. The fragment starts with data
  // because properties are in byte order, and it ends just where generation begins, so nothing may
  // follow maxItems.
  const std::string input_request = json::write_schema_ordered(methods[2].request);
  EXPECT_NE(
      input_request.find(
          R"("properties":{"data":{"type":"array","items":{"type":"integer","format":"uint8","maximum":255,"minimum":0},"maxItems":32768},"generation":)"),
      std::string::npos)
      << input_request;
  // In the same schema "required" keeps the declared order, with id first and data last.
  EXPECT_NE(input_request.find(R"("required":["id","generation","data"])"), std::string::npos);

  // All five entries are written as one array. Most of that text is not spelled out above, so the
  // length and the digest stand for it: a change to a name, a summary, a field or the member order
  // of a schema shows here even if the checks before it still hold.
  const std::string all = json::write(methods);
  EXPECT_EQ(all.size(), 4049u);
  EXPECT_EQ(sha256_hex(all), "b946a15da8f5841d420d320a646d71eaba5e809b7c7736d1d42c3b9a1c27f62c");

  // The entries all use the unit case of Exec, so the payload form is checked separately.
  EXPECT_EQ(json::write(Exec{BlockingPool::db}), R"({"blocking":"db"})");
}

}  // namespace
