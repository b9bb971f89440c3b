#pragma once
// The text services of the SQL editor, pure functions run on the blocking
// pool: the read-only check that every user statement passes before it
// reaches a database (exactly one statement, and that one a query: SELECT
// without INTO, WITH over such queries, VALUES, TABLE, set operations of
// them; PostgreSQL text is judged on its parse tree), formatting, and
// completion of keywords, schemas, tables and columns at a cursor.
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarno/protocol/database.hpp"
#include "tarno/protocol/database_catalog.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::database::editor {

using protocol::database::DatabaseEngine;

// database_sql for an empty, blank, oversized or NUL-holding text;
// database_query for a text that does not parse; database_read_only
// "Run one read-only query at a time." otherwise refused.
std::expected<void, protocol::RpcError> validate_query(DatabaseEngine engine, std::string_view sql);

// Keywords in capitals, one clause a line; database_format when the text
// does not tokenize.
std::expected<std::string, protocol::RpcError> format(DatabaseEngine engine, std::string_view sql);

// What completion knows of a catalog: its schemas, search path first.
struct CompletionColumn {
  std::string name;
  std::string data_type;
  bool nullable = true;
};
struct CompletionTable {
  std::string schema;
  std::string name;
  bool view = false;
  std::vector<CompletionColumn> columns;
};
struct CompletionSchema {
  std::string name;
  std::vector<CompletionTable> tables;
};
struct CompletionIndex {
  std::vector<CompletionSchema> schemas;
};

CompletionIndex completion_catalog(const protocol::database::DatabaseCatalog& catalog);

using TableReference = std::pair<std::optional<std::string>, std::string>;
// The tables the text names (FROM, JOIN, UPDATE, INTO), schema when given.
std::expected<std::set<TableReference>, protocol::RpcError> completion_references(DatabaseEngine engine,
                                                                                  std::string_view sql,
                                                                                  std::uint64_t cursor);
// `cursor`, `start` and `end` count UTF-16 units; at most 35 items.
std::expected<protocol::database::DatabaseCompletion, protocol::RpcError> complete(DatabaseEngine engine,
                                                                                   std::string_view sql,
                                                                                   std::uint64_t cursor,
                                                                                   const CompletionIndex& index);

bool identifier_char(char32_t c);
// Bare when plain, not a keyword and (PostgreSQL) without capitals; quoted
// with the engine's character, doubled inside, otherwise.
std::string quoted_identifier(DatabaseEngine engine, std::string_view name);

}  // namespace tarno::core::database::editor
