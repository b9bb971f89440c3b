#pragma once
// JSON Schema (draft 2020-12) building blocks shared by every declared type.
//
// A SchemaGenerator is the state of building one root schema: the table of
// definitions that named types (records and enumerations) are stored in
// under "$defs" and referenced from, {"$ref": "#/$defs/Name"}. A named type
// is generated once per generator, on its first use; a second, different
// type with the same name is stored as "Name2", a third as "Name3". Use a
// fresh generator for every root schema; nothing is cached between them.
//
// Schemas are Values, so every object in them keeps its members in byte
// order; write_schema_ordered writes one in the member order of the API
// manifest instead.
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarno/json/value.hpp"

namespace tarno::json {

inline constexpr std::string_view kMetaSchema = "https://json-schema.org/draft/2020-12/schema";
inline constexpr std::string_view kDefinitionsPrefix = "#/$defs/";

class SchemaGenerator {
 public:
  // The schema of T where a field of type T is described: a reference for a
  // named type, the schema itself for every other one. Defined with the
  // codecs (codec.hpp).
  template <class T>
  Value subschema();

  // For named types: the stored name given to the type with identity `id`,
  // or null when it has none yet.
  const std::string* name_of(const void* id) const;
  // Gives the type `id` its stored name: `name`, or `name` followed by 2, 3,
  // ... when a different type already took it.
  const std::string& reserve(const void* id, std::string_view name);
  void define(const std::string& name, Value schema);

  const Value& definitions() const { return definitions_; }

  // Completes the schema of a root type named `title`: "title" unless it has
  // one, "$schema", and "$defs" when anything was stored.
  Value finish_root(Value schema, std::string_view title) &&;

 private:
  std::map<const void*, std::string> names_;
  std::set<std::string, std::less<>> taken_;
  Value definitions_ = Value::object();
};

// {"$ref": "#/$defs/<name>"}
Value reference_to(std::string_view name);

// The form of `schema` that also admits null, for an optional field.
Value nullable(Value schema);

// Makes a boolean schema an object so that keywords can be added: true
// becomes {}, false becomes {"not": {}}.
Value& as_object(Value& schema);

// The compact text of a schema with the members of every schema object in
// the manifest's order: $id, $schema, title, description, type, format,
// properties (where present), then the others in byte order, then $defs
// and definitions. Name-to-schema maps (properties, $defs, definitions,
// dependentSchemas, patternProperties) are in byte order of their names;
// default, examples and x-* values are plain JSON.
std::string write_schema_ordered(const Value& schema);
void write_schema_ordered_to(std::string& out, const Value& schema);

}  // namespace tarno::json
