#pragma once
// Connections to the database of a route: a PostgreSQL connection through
// libpq's non-blocking interface, a MySQL connection through MariaDB
// Connector/C's non-blocking interface, both waiting on the async workers
// without blocking them, and SQLite files on the blocking pool. A route
// through SSH reaches the server over a direct-tcpip channel behind a
// loopback relay that serves the client library's own socket only.
#include <expected>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarno/core/database/session.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::database {

// Connects, runs the probe statement ("SELECT 1", or for SQLite
// "SELECT count(*) FROM sqlite_schema") and closes, all within 12 seconds.
boost::asio::awaitable<std::expected<void, protocol::RpcError>> probe(const DatabaseRoute& route);

}  // namespace tarno::core::database
