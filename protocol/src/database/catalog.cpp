#include "tarno/protocol/database_catalog.hpp"

#include <nlohmann/json.hpp>

namespace tarno::protocol::database {
namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json objects_json(const std::vector<DatabaseObject>& objects) {
  json out = json::array();
  for (const auto& object : objects) out.push_back(to_json(object));
  return out;
}

using Failure = std::unexpected<std::string>;

std::expected<std::string, std::string> text_member(const json& value, const char* name) {
  auto it = value.find(name);
  if (it == value.end()) return Failure("missing field `" + std::string(name) + "`");
  if (!it->is_string()) return Failure("invalid type for `" + std::string(name) + "`, expected a string");
  return it->get<std::string>();
}

std::expected<Cell, std::string> cell(const json& value) {
  if (value.is_null()) return Cell();
  if (!value.is_string()) return Failure("invalid type: expected a string or null");
  return Cell(value.get<std::string>());
}

std::expected<ColumnMap, std::string> column_map(const json& value, const char* name) {
  auto it = value.find(name);
  if (it == value.end()) return Failure("missing field `" + std::string(name) + "`");
  if (!it->is_object()) return Failure("invalid type for `" + std::string(name) + "`, expected a map");
  ColumnMap map;
  for (const auto& [column, v] : it->items()) {
    auto c = cell(v);
    if (!c) return Failure(c.error());
    map[column] = std::move(*c);
  }
  return map;
}

// id, schema and table, which both write requests carry.
std::expected<void, std::string> target(const json& value, std::string& id, std::string& schema, std::string& table) {
  if (!value.is_object()) return Failure("invalid type: expected an object");
  for (auto [name, out] : {std::pair{"id", &id}, std::pair{"schema", &schema}, std::pair{"table", &table}}) {
    auto text = text_member(value, name);
    if (!text) return Failure(text.error());
    *out = std::move(*text);
  }
  return {};
}

}  // namespace

json to_json(const DatabaseColumn& c) {
  return {{"name", c.name},
          {"data_type", c.data_type},
          {"nullable", c.nullable},
          {"primary", c.primary},
          {"default_value", optional_text(c.default_value)}};
}

json to_json(const DatabaseObject& o) {
  json columns = json::array();
  for (const auto& column : o.columns) columns.push_back(to_json(column));
  return {{"schema", o.schema},
          {"name", o.name},
          {"kind", o.kind},
          {"columns", std::move(columns)},
          {"select_columns_only", o.select_columns_only}};
}

json to_json(const DatabaseCatalog& c) {
  return {{"database", c.database},
          {"search_path", c.search_path},
          {"objects", objects_json(c.objects)},
          {"truncated", c.truncated}};
}

json to_json(const DatabaseBrowsePage& p) {
  return {{"schemas", p.schemas},
          {"objects", objects_json(p.objects)},
          {"next_offset", p.next_offset ? json(*p.next_offset) : json(nullptr)}};
}

json to_json(const DatabaseCompletion& c) {
  json items = json::array();
  for (const auto& item : c.items)
    items.push_back(
        {{"label", item.label}, {"insert", item.insert}, {"kind", item.kind}, {"detail", optional_text(item.detail)}});
  return {{"start", c.start}, {"end", c.end}, {"items", std::move(items)}};
}

std::expected<DatabaseRowsImport, std::string> read_rows_import(const json& value) {
  DatabaseRowsImport out;
  if (auto read = target(value, out.id, out.schema, out.table); !read) return Failure(read.error());
  auto columns = value.find("columns");
  if (columns == value.end()) return Failure("missing field `columns`");
  if (!columns->is_array()) return Failure("invalid type for `columns`, expected a sequence");
  for (const auto& name : *columns) {
    if (!name.is_string()) return Failure("invalid type in `columns`, expected a string");
    out.columns.push_back(name.get<std::string>());
  }
  auto rows = value.find("rows");
  if (rows == value.end()) return Failure("missing field `rows`");
  if (!rows->is_array()) return Failure("invalid type for `rows`, expected a sequence");
  for (const auto& row : *rows) {
    if (!row.is_array()) return Failure("invalid type in `rows`, expected a sequence");
    auto& cells = out.rows.emplace_back();
    for (const auto& v : row) {
      auto c = cell(v);
      if (!c) return Failure(c.error());
      cells.push_back(std::move(*c));
    }
  }
  return out;
}

std::expected<DatabaseRowsMutate, std::string> read_rows_mutate(const json& value) {
  DatabaseRowsMutate out;
  if (auto read = target(value, out.id, out.schema, out.table); !read) return Failure(read.error());
  auto changes = value.find("changes");
  if (changes == value.end()) return Failure("missing field `changes`");
  if (!changes->is_array()) return Failure("invalid type for `changes`, expected a sequence");
  for (const auto& change : *changes) {
    if (!change.is_object()) return Failure("invalid type in `changes`, expected an object");
    auto kind = text_member(change, "kind");
    if (!kind) return Failure(kind.error());
    if (*kind == "insert") {
      auto values = column_map(change, "values");
      if (!values) return Failure(values.error());
      out.changes.emplace_back(InsertChange{std::move(*values)});
    } else if (*kind == "update") {
      auto key = column_map(change, "key");
      if (!key) return Failure(key.error());
      auto previous = column_map(change, "previous");
      if (!previous) return Failure(previous.error());
      auto values = column_map(change, "values");
      if (!values) return Failure(values.error());
      out.changes.emplace_back(UpdateChange{std::move(*key), std::move(*previous), std::move(*values)});
    } else if (*kind == "delete") {
      auto key = column_map(change, "key");
      if (!key) return Failure(key.error());
      out.changes.emplace_back(DeleteChange{std::move(*key)});
    } else {
      return Failure("unknown variant `" + *kind + "`, expected one of `insert`, `update`, `delete`");
    }
  }
  return out;
}

}  // namespace tarno::protocol::database
