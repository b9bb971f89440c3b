#pragma once
// The read-only check that every user statement passes before it reaches
// a database: exactly one statement, and that one a query (SELECT without
// INTO, WITH over such queries, VALUES, TABLE, set operations of them).
// Whatever cannot be shown to only read is refused.
#include <expected>
#include <string_view>

#include "tarno/protocol/database.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::database::editor {

// database_sql for an empty, blank, oversized or NUL-holding text;
// database_query for a text that does not tokenize; database_read_only
// "Run one read-only query at a time." otherwise refused.
std::expected<void, protocol::RpcError> validate_query(protocol::database::DatabaseEngine engine, std::string_view sql);

}  // namespace tarno::core::database::editor
