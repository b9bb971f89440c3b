/*
 * Assembles JSON Schema documents and writes them with their keywords in a settled order. A
 * SchemaGenerator ties ids to unique names and gathers the definitions stored under them;
 * finish_root() then moves these into the root schema, where reference_to() can point at them.
 * nullable() and as_object() rewrite a single schema. For output, write_schema_value(),
 * write_schema_object() and write_member() call each other down the tree, telling schemas apart
 * from maps of schemas and from plain data.
 */
#include "tarno/json/schema.hpp"

#include <algorithm>
#include <array>

#include "tarno/json/write.hpp"

namespace tarno::json {

const std::string* SchemaGenerator::name_of(const void* id) const {
  auto it = names_.find(id);
  return it == names_.end() ? nullptr : &it->second;
}

const std::string& SchemaGenerator::reserve(const void* id, std::string_view name) {
  std::string chosen(name);
  // The first taker keeps the bare name and later ones are numbered from 2: Item, Item2, Item3.
  for (int suffix = 2; taken_.contains(chosen); ++suffix) chosen = std::string(name) + std::to_string(suffix);
  taken_.insert(chosen);
  // An id that already has a name keeps it, and the name chosen here stays taken, so look the id
  // up with name_of() first.
  return names_.emplace(id, std::move(chosen)).first->second;
}

void SchemaGenerator::define(const std::string& name, Value schema) { definitions_[name] = std::move(schema); }

// Callable only on an expiring generator, because the definitions are moved out of it. A title
// already in the schema wins over the one passed in.
Value SchemaGenerator::finish_root(Value schema, std::string_view title) && {
  // A boolean schema cannot hold members, so it has to become an object before any are set.
  as_object(schema);
  if (!schema.contains("title")) schema["title"] = title;
  schema["$schema"] = kMetaSchema;
  if (!definitions_.empty()) schema["$defs"] = std::move(definitions_);
  return schema;
}

Value reference_to(std::string_view name) {
  std::string target(kDefinitionsPrefix);
  target += name;
  return Value{{"$ref", std::move(target)}};
}

Value& as_object(Value& schema) {
  // The object forms mean the same as the booleans: {} accepts everything, and {"not": {}} accepts
  // nothing.
  if (schema.is_boolean()) schema = schema.get<bool>() ? Value::object() : Value{{"not", Value::object()}};
  return schema;
}

namespace {

bool admits_null(const Value& branch) {
  if (!branch.is_object()) return branch.is_boolean() && branch.get<bool>();
  auto type = branch.find("type");
  // Only the type keyword is consulted; a branch without one counts as not admitting null.
  if (type == branch.end()) return false;
  if (type->is_string()) return *type == "null";
  if (type->is_array()) return std::find(type->begin(), type->end(), Value("null")) != type->end();
  return false;
}

}  // namespace

Value nullable(Value schema) {
  // True already accepts null; false accepted nothing, so null is all that is left.
  if (schema.is_boolean()) return schema.get<bool>() ? schema : Value{{"type", "null"}};
  if (!schema.is_object()) return schema;
  // An anyOf that already has a null branch is returned as it is, so applying nullable() twice
  // does not nest it.
  if (schema.size() == 1 && schema.contains("anyOf") && schema["anyOf"].is_array()) {
    const auto& branches = schema["anyOf"];
    if (std::any_of(branches.begin(), branches.end(), admits_null)) return schema;
  }
  // These keywords constrain the value on their own, so widening a type beside them would not let
  // null through. The whole schema becomes one branch instead: {"$ref": r} turns into {"anyOf":
  // [{"$ref": r}, {"type": "null"}]}.
  for (const char* key : {"if", "allOf", "anyOf", "oneOf", "$ref"}) {
    if (schema.contains(key)) return Value{{"anyOf", Value::array({std::move(schema), Value{{"type", "null"}}})}};
  }
  if (auto type = schema.find("type"); type != schema.end()) {
    // "string" becomes ["string", "null"]; a list gains "null" only if it lacks it.
    if (type->is_string() && *type != "null") {
      *type = Value::array({*type, "null"});
    } else if (type->is_array() && std::find(type->begin(), type->end(), Value("null")) == type->end()) {
      type->push_back("null");
    }
  }
  if (auto constant = schema.find("const"); constant != schema.end()) {
    // Moved out before the erase, which destroys the member. A const of 5 then becomes the enum
    // [5, null], since const can hold just one value.
    Value c = std::move(*constant);
    schema.erase("const");
    if (!c.is_null()) schema["enum"] = Value::array({std::move(c), nullptr});
  } else if (auto values = schema.find("enum"); values != schema.end() && values->is_array()) {
    // A value must satisfy type and enum together, so null has to be listed here as well.
    if (std::find(values->begin(), values->end(), Value(nullptr)) == values->end()) values->push_back(nullptr);
  }
  return schema;
}

namespace {

constexpr std::array<std::string_view, 7> kLeading = {"$id",  "$schema", "title",     "description",
                                                      "type", "format",  "properties"};
constexpr std::array<std::string_view, 2> kTrailing = {"$defs", "definitions"};

// The keys inside these are names rather than keywords, so a property called "type" must not be
// moved to the front.
bool is_schema_map(std::string_view key) {
  return key == "properties" || key == "$defs" || key == "definitions" || key == "dependentSchemas" ||
         key == "patternProperties";
}

// Values here are data, not schemas, and are written without reordering.
bool is_plain(std::string_view key) { return key == "default" || key == "examples" || key.starts_with("x-"); }

void write_schema_value(std::string& out, const Value& value);

void write_member(std::string& out, bool& first, const std::string& key, const Value& value) {
  if (!first) out += ',';
  first = false;
  write_string(out, key);
  out += ':';
  if (is_plain(key)) {
    write_to(out, value);
  } else if (is_schema_map(key) && value.is_object()) {
    out += '{';
    bool inner_first = true;
    for (const auto& [name, schema] : value.get_ref<const Value::object_t&>()) {
      if (!inner_first) out += ',';
      inner_first = false;
      write_string(out, name);
      out += ':';
      write_schema_value(out, schema);
    }
    out += '}';
  } else {
    write_schema_value(out, value);
  }
}

void write_schema_object(std::string& out, const Value::object_t& object) {
  out += '{';
  bool first = true;
  for (std::string_view key : kLeading) {
    if (auto it = object.find(key); it != object.end()) write_member(out, first, it->first, it->second);
  }
  for (const auto& [key, value] : object) {
    // Leaves out the keys that the loops before and after write, so each member appears once.
    const bool placed = std::find(kLeading.begin(), kLeading.end(), key) != kLeading.end() ||
                        std::find(kTrailing.begin(), kTrailing.end(), key) != kTrailing.end();
    if (!placed) write_member(out, first, key, value);
  }
  for (std::string_view key : kTrailing) {
    if (auto it = object.find(key); it != object.end()) write_member(out, first, it->first, it->second);
  }
  out += '}';
}

// Objects met as values of keywords, and as elements of arrays, are schemas.
void write_schema_value(std::string& out, const Value& value) {
  if (value.is_object()) {
    write_schema_object(out, value.get_ref<const Value::object_t&>());
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const Value& element : value) {
      if (!first) out += ',';
      first = false;
      write_schema_value(out, element);
    }
    out += ']';
  } else {
    write_to(out, value);
  }
}

}  // namespace

void write_schema_ordered_to(std::string& out, const Value& schema) { write_schema_value(out, schema); }

std::string write_schema_ordered(const Value& schema) {
  std::string out;
  write_schema_ordered_to(out, schema);
  return out;
}

}  // namespace tarno::json
