#include "tarno/protocol/database_catalog.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "tarno/json/texts.hpp"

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
namespace texts = tarno::json::texts;

// The readers word their refusals as the other record readers do: the
// kind of problem, the member concerned, and what was expected.
std::expected<std::string, std::string> text_member(const json& value, const char* name) {
  auto it = value.find(name);
  if (it == value.end()) return Failure(texts::missing_field(name));
  if (!it->is_string()) return Failure(texts::invalid_type(*it, "a string"));
  return it->get<std::string>();
}

std::expected<Cell, std::string> cell(const json& value) {
  if (value.is_null()) return Cell();
  if (!value.is_string()) return Failure(texts::invalid_type(value, "a string"));
  return Cell(value.get<std::string>());
}

std::expected<ColumnMap, std::string> column_map(const json& value, const char* name) {
  auto it = value.find(name);
  if (it == value.end()) return Failure(texts::missing_field(name));
  if (!it->is_object()) return Failure(texts::invalid_type(*it, "a map"));
  ColumnMap map;
  for (const auto& [column, v] : it->items()) {
    auto c = cell(v);
    if (!c) return Failure(c.error());
    map[column] = std::move(*c);
  }
  return map;
}

// A member that must be an array.
std::expected<const json*, std::string> sequence(const json& value, const char* name) {
  auto it = value.find(name);
  if (it == value.end()) return Failure(texts::missing_field(name));
  if (!it->is_array()) return Failure(texts::invalid_type(*it, "a sequence"));
  return &*it;
}

// id, schema and table, which both write requests carry.
std::expected<void, std::string> target(const json& value, std::string_view record, std::string& id,
                                        std::string& schema, std::string& table) {
  if (!value.is_object()) return Failure(texts::invalid_type(value, "struct " + std::string(record)));
  for (auto [name, out] : {std::pair{"id", &id}, std::pair{"schema", &schema}, std::pair{"table", &table}}) {
    auto text = text_member(value, name);
    if (!text) return Failure(text.error());
    *out = std::move(*text);
  }
  return {};
}

std::expected<DatabaseRecordChange, std::string> record_change(const json& change) {
  constexpr std::string_view kinds[] = {"insert", "update", "delete"};
  if (!change.is_object()) return Failure(texts::invalid_type(change, "internally tagged enum DatabaseRecordChange"));
  auto tag = change.find("kind");
  if (tag == change.end()) return Failure(texts::missing_field("kind"));
  if (!tag->is_string()) return Failure(texts::invalid_type(*tag, "variant identifier"));
  const auto& kind = tag->get_ref<const std::string&>();
  if (kind == "insert") {
    auto values = column_map(change, "values");
    if (!values) return Failure(values.error());
    return InsertChange{std::move(*values)};
  }
  if (kind == "update") {
    auto key = column_map(change, "key");
    if (!key) return Failure(key.error());
    auto previous = column_map(change, "previous");
    if (!previous) return Failure(previous.error());
    auto values = column_map(change, "values");
    if (!values) return Failure(values.error());
    return UpdateChange{std::move(*key), std::move(*previous), std::move(*values)};
  }
  if (kind == "delete") {
    auto key = column_map(change, "key");
    if (!key) return Failure(key.error());
    return DeleteChange{std::move(*key)};
  }
  return Failure(texts::unknown_variant(kind, kinds));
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
  if (auto read = target(value, "DatabaseRowsImport", out.id, out.schema, out.table); !read)
    return Failure(read.error());
  auto columns = sequence(value, "columns");
  if (!columns) return Failure(columns.error());
  for (const auto& name : **columns) {
    if (!name.is_string()) return Failure(texts::invalid_type(name, "a string"));
    out.columns.push_back(name.get<std::string>());
  }
  auto rows = sequence(value, "rows");
  if (!rows) return Failure(rows.error());
  for (const auto& row : **rows) {
    if (!row.is_array()) return Failure(texts::invalid_type(row, "a sequence"));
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
  if (auto read = target(value, "DatabaseRowsMutate", out.id, out.schema, out.table); !read)
    return Failure(read.error());
  auto changes = sequence(value, "changes");
  if (!changes) return Failure(changes.error());
  for (const auto& change : **changes) {
    auto read = record_change(change);
    if (!read) return Failure(read.error());
    out.changes.push_back(std::move(*read));
  }
  return out;
}

}  // namespace tarno::protocol::database
