#pragma once
// The engine connections that read runs keep in a route's slots, and how
// they are opened. Internal to the SQL client's engine side.
#include <chrono>
#include <expected>
#include <memory>

#include <libpq-fe.h>
#include <mysql.h>

#include <boost/asio/awaitable.hpp>

#include "relay.hpp"
#include "tarno/core/database/session.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::database {

inline constexpr auto kConnectLimit = std::chrono::seconds(12);

// A connection a slot keeps between runs; its relay, if any, ends with it.
struct Connection {
  virtual ~Connection() = default;
  std::shared_ptr<Relay> relay;
};

struct PgConnection final : Connection {
  ~PgConnection() override;
  PGconn* conn = nullptr;
};

struct MysqlConnection final : Connection {
  // The socket is shut first, so closing never waits on the server.
  ~MysqlConnection() override;
  MYSQL* mysql = nullptr;
  MYSQL_RES* result = nullptr;  // a result set not read to its end
  bool disconnected = false;
  bool mariadb = false;
  // The server-side limit of the session; a reset clears it.
  bool limited = false;
};

// Opened within the caller's limit; errors mapped as while connecting.
boost::asio::awaitable<std::expected<std::unique_ptr<PgConnection>, protocol::RpcError>> postgres_connect(
    const DatabaseRoute& route);
// The connect itself runs on the database gate, since Connector/C waits on
// its socket by itself during the TLS handshake; the connection is then
// driven in non-blocking mode from the async workers.
boost::asio::awaitable<std::expected<std::unique_ptr<MysqlConnection>, protocol::RpcError>> mysql_connect(
    const DatabaseRoute& route);

// Waits until `fd` is readable or writable, without owning it; cancellable.
boost::asio::awaitable<void> wait_fd(int fd, bool write);

}  // namespace tarno::core::database
