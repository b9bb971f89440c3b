#pragma once
// What the SQL client knows of a database's objects (schemas, tables and
// views with their columns), the editor's completion reply, and the two
// write requests of a session: a row import and a batch of record changes.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarno::protocol::database {

struct DatabaseColumn {
  std::string name;
  std::string data_type;
  bool nullable = true;
  bool primary = false;
  std::optional<std::string> default_value;
  friend bool operator==(const DatabaseColumn&, const DatabaseColumn&) = default;
};

struct DatabaseObject {
  std::string schema;
  std::string name;
  std::string kind;  // "table" or "view"
  std::vector<DatabaseColumn> columns;
  bool select_columns_only = false;
  friend bool operator==(const DatabaseObject&, const DatabaseObject&) = default;
};

struct DatabaseCatalog {
  std::string database;
  std::vector<std::string> search_path;
  std::vector<DatabaseObject> objects;
  bool truncated = false;
};

struct DatabaseBrowsePage {
  std::vector<std::string> schemas;
  std::vector<DatabaseObject> objects;
  std::optional<std::uint64_t> next_offset;
};

struct DatabaseCompletionItem {
  std::string label;
  std::string insert;
  std::string kind;
  std::optional<std::string> detail;
};

struct DatabaseCompletion {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::vector<DatabaseCompletionItem> items;
};

using Cell = std::optional<std::string>;
// Walked in ascending byte order of the column names.
using ColumnMap = std::map<std::string, Cell>;

struct DatabaseRowsImport {
  std::string id;
  std::string schema;
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
};

struct InsertChange {
  ColumnMap values;
};
struct UpdateChange {
  ColumnMap key;
  ColumnMap previous;
  ColumnMap values;
};
struct DeleteChange {
  ColumnMap key;
};
using DatabaseRecordChange = std::variant<InsertChange, UpdateChange, DeleteChange>;

struct DatabaseRowsMutate {
  std::string id;
  std::string schema;
  std::string table;
  std::vector<DatabaseRecordChange> changes;
};

nlohmann::json to_json(const DatabaseColumn& column);
nlohmann::json to_json(const DatabaseObject& object);
nlohmann::json to_json(const DatabaseCatalog& catalog);
nlohmann::json to_json(const DatabaseBrowsePage& page);
nlohmann::json to_json(const DatabaseCompletion& completion);

// Every member required, unknown members ignored, a wrong JSON type fails
// the whole record; the reason when it does not read.
std::expected<DatabaseRowsImport, std::string> read_rows_import(const nlohmann::json& value);
std::expected<DatabaseRowsMutate, std::string> read_rows_mutate(const nlohmann::json& value);

}  // namespace tarno::protocol::database
