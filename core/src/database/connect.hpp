#pragma once
// The engine connections that read runs keep in a route's slots, and how
// they are opened. Internal to the SQL client's engine side.
#include <chrono>
#include <expected>
#include <memory>

#include <poll.h>

#include <cerrno>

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

// Waits on the blocking thread for what a non-blocking step asked; the
// ready flags, or 0 once `deadline` has passed.
inline int wait_ready(MYSQL* mysql, int status, std::chrono::steady_clock::time_point deadline) {
  pollfd fd{mysql_get_socket(mysql), 0, 0};
  if (status & MYSQL_WAIT_READ) fd.events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) fd.events |= POLLOUT;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    const int n = ::poll(&fd, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    int ready = 0;
    if (fd.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
    if (fd.revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
    return ready ? ready : (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE));
  }
}

// Drives one non-blocking call to its end; false when the deadline passed.
template <class Start, class Continue>
bool mysql_drive(MYSQL* mysql, std::chrono::steady_clock::time_point deadline, Start start, Continue next) {
  int status = start();
  while (status != 0) {
    const int ready = wait_ready(mysql, status, deadline);
    if (!ready) return false;
    status = next(ready);
  }
  return true;
}

struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

protocol::RpcError pg_network();
// database_query with the server's message, its SQLSTATE and position in
// `data`; pg_network() for a result without SQLSTATE.
protocol::RpcError pg_statement_error(const PGresult* result);
// The next result of the command in flight, none at its end.
boost::asio::awaitable<std::expected<PgResult, protocol::RpcError>> pg_next(PGconn* c);

// Waits until `fd` is readable or writable, without owning it; cancellable.
boost::asio::awaitable<void> wait_fd(int fd, bool write);

}  // namespace tarno::core::database
