// The two row-writing SQL actions read their arguments with the SQL
// client's own readers, which skip members they do not declare; the schemas
// say the same.
#include <nlohmann/json.hpp>

#include "tarno/json/schema.hpp"
#include "tarno/mcp/catalog/database_arguments.hpp"
#include "tarno/protocol/database_catalog.hpp"

namespace tarno::mcp::catalog {

namespace {

json::Value cell() { return json::Value::parse(R"({"type":["string","null"]})"); }

json::Value column_map() { return {{"type", "object"}, {"additionalProperties", cell()}}; }

json::Value base(std::string_view title) {
  return {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
          {"title", title},
          {"type", "object"},
          {"properties",
           {{"id", {{"type", "string"}}}, {"schema", {{"type", "string"}}}, {"table", {{"type", "string"}}}}}};
}

}  // namespace

json::Value rows_import_schema() {
  json::Value out = base("DatabaseRowsImport");
  out["properties"]["columns"] = {{"type", "array"}, {"items", {{"type", "string"}}}};
  out["properties"]["rows"] = {{"type", "array"}, {"items", {{"type", "array"}, {"items", cell()}}}};
  out["required"] = {"id", "schema", "table", "columns", "rows"};
  return out;
}

// One object schema per variant, each fixing `kind` and requiring the
// variant's own column maps.
json::Value record_change_schema() {
  const auto variant = [](std::string_view kind, std::initializer_list<const char*> maps) {
    json::Value out = {{"type", "object"},
                       {"properties", {{"kind", {{"type", "string"}, {"const", std::string(kind)}}}}}};
    out["required"] = json::Value::array({"kind"});
    for (const char* map : maps) {
      out["properties"][map] = column_map();
      out["required"].push_back(map);
    }
    return out;
  };
  return {
      {"oneOf",
       {variant("insert", {"values"}), variant("update", {"key", "previous", "values"}), variant("delete", {"key"})}}};
}

json::Value rows_mutate_schema() {
  json::Value out = base("DatabaseRowsMutate");
  out["properties"]["changes"] = {{"type", "array"}, {"items", json::reference_to("DatabaseRecordChange")}};
  out["required"] = {"id", "schema", "table", "changes"};
  out["$defs"] = {{"DatabaseRecordChange", record_change_schema()}};
  return out;
}

Validated rows_import(json::Value arguments) {
  if (auto read = protocol::database::read_rows_import(arguments); !read)
    return std::unexpected(protocol::RpcError("invalid_input", std::move(read.error())));
  return arguments;
}

Validated rows_mutate(json::Value arguments) {
  if (auto read = protocol::database::read_rows_mutate(arguments); !read)
    return std::unexpected(protocol::RpcError("invalid_input", std::move(read.error())));
  return arguments;
}

}  // namespace tarno::mcp::catalog
