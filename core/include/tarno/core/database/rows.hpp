#pragma once
// The two writes of a session: rows imported into one table (from a CSV
// file the desktop sends as Base64, or from ready rows), and a batch of
// record inserts, updates and deletes. Both run all or nothing in one
// transaction on a connection of their own; every name reaches SQL quoted
// and every value as a parameter or inside COPY data.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/database/session.hpp"
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/protocol/database_catalog.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::database {

using protocol::database::DatabaseObject;
using protocol::database::DatabaseRecordChange;
using protocol::database::DatabaseRowsImport;

namespace desktop_database {
// database.csv_size / database.csv_malformed. Decoded in the text's own
// buffer.
std::expected<std::string, protocol::RpcError> decode_csv(std::string base64);
// The header and the data rows; database.csv_size, database.csv_malformed,
// database.csv_headers or database.csv_empty.
std::expected<std::pair<std::vector<std::string>, std::vector<std::vector<protocol::database::Cell>>>,
              protocol::RpcError>
parse_csv(std::string_view bytes, const std::vector<std::string>& table_columns);

// parse_csv in two steps, so that a file can be read before its table is
// known: read_csv fails only where the header cannot be read, and keeps
// the first error of the rows for match_csv, which reports it after the
// header's own check, as parse_csv does.
struct CsvFile {
  std::vector<protocol::database::Cell> header;
  std::vector<std::vector<protocol::database::Cell>> rows;
  std::optional<protocol::RpcError> rows_error;
};
std::expected<CsvFile, protocol::RpcError> read_csv(std::string_view bytes);
std::expected<std::pair<std::vector<std::string>, std::vector<std::vector<protocol::database::Cell>>>,
              protocol::RpcError>
match_csv(CsvFile file, const std::vector<std::string>& table_columns);
// Backticks on MySQL, double quotes otherwise, the quote doubled inside.
std::string identifier(DatabaseEngine engine, std::string_view name);
}  // namespace desktop_database

namespace row_import {
std::expected<void, protocol::RpcError> validate(const DatabaseObject& object, const DatabaseRowsImport& import);
std::string quoted_csv(const std::vector<std::vector<protocol::database::Cell>>& rows);
// Blocking.
std::expected<std::uint64_t, protocol::RpcError> sqlite_import(const std::string& file, const std::string& target,
                                                               const std::string& columns,
                                                               const DatabaseRowsImport& import,
                                                               const kernel::CancellationToken& token);
}  // namespace row_import

namespace row_mutations {
struct Statement {
  std::string query_text;
  std::vector<protocol::database::Cell> parameters;
};
std::expected<void, protocol::RpcError> validate(const DatabaseObject& object,
                                                 const std::vector<DatabaseRecordChange>& changes);
std::string table_name(DatabaseEngine engine, std::string_view schema, std::string_view name);
// `types` (column to formatted type) is read on PostgreSQL only.
std::expected<Statement, protocol::RpcError> statement(DatabaseEngine engine, const std::string& target,
                                                       const std::map<std::string, std::string>& types,
                                                       const DatabaseRecordChange& change);
// Blocking.
std::expected<std::uint64_t, protocol::RpcError> sqlite_mutate(const std::string& file, const DatabaseObject& object,
                                                               const std::vector<DatabaseRecordChange>& changes,
                                                               const kernel::CancellationToken& token);
}  // namespace row_mutations

// The route's writes; the caller holds the session's write slot.
boost::asio::awaitable<std::expected<std::uint64_t, protocol::RpcError>> import_rows(const DatabaseRoute& route,
                                                                                     DatabaseObject object,
                                                                                     DatabaseRowsImport import,
                                                                                     kernel::CancellationToken token);
boost::asio::awaitable<std::expected<std::uint64_t, protocol::RpcError>> mutate_rows(
    const DatabaseRoute& route, DatabaseObject object, std::vector<DatabaseRecordChange> changes,
    kernel::CancellationToken token);

}  // namespace tarno::core::database
