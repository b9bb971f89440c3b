#pragma once
// Connections to the database of a route: a PostgreSQL connection through
// libpq's non-blocking interface, a MySQL connection through MariaDB
// Connector/C's non-blocking interface, both waiting on the async workers
// without blocking them, and SQLite files on the blocking pool. A route
// through SSH reaches the server over a direct-tcpip channel behind a
// loopback relay that serves the client library's own socket only.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarno/core/database/session.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::database {

// Connects, runs the probe statement ("SELECT 1", or for SQLite
// "SELECT count(*) FROM sqlite_schema") and closes, all within 12 seconds.
boost::asio::awaitable<std::expected<void, protocol::RpcError>> probe(const DatabaseRoute& route);

// Runs `sql` and streams its columns and rows into `query` until the
// result ends, the query refuses a row, it is cancelled or `limit` passes.
// A user's statement runs in a read-only transaction on the route's query
// slot; the daemon's own reads use the other slot, without a transaction.
// Rows, truncation and cancellation are the query's; an error is the run's.
// The route must outlive the returned operation.
boost::asio::awaitable<std::expected<void, protocol::RpcError>> read(
    const DatabaseRoute& route, std::string sql, std::shared_ptr<Query> query, bool user_query,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(120));

}  // namespace tarno::core::database
