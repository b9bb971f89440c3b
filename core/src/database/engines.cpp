// The engine connections behind a route. libpq and Connector/C run in their
// non-blocking modes: each step returns what the library waits for on its
// socket, and the coroutine waits for that readiness on the async workers.
// SQLite files are read on the database gate of the blocking pool.
#include "tarno/core/database/engines.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libpq-fe.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connect.hpp"
#include "relay.hpp"
#include "trust_roots.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/kernel/tls.hpp"

namespace tarno::core::database {
namespace asio = boost::asio;
using protocol::RpcError;

namespace {

using Answer = std::expected<void, RpcError>;

std::unexpected<RpcError> fail(std::string code, std::string message) {
  return std::unexpected(RpcError(std::move(code), std::move(message)));
}
std::unexpected<RpcError> tls_error() {
  return fail("database_tls", "Database TLS negotiation or identity verification failed.");
}

// The roots the shared TLS policy trusts, as the file the client libraries
// read; none when there is not one root to trust.
asio::awaitable<std::shared_ptr<const TrustRoots>> load_trust_roots() {
  auto loading = blocking::run([] { return trust_roots(); });
  auto loaded = co_await std::move(loading);
  co_return loaded ? *loaded : nullptr;
}

std::uint16_t local_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

// The loopback relay of a route through SSH, its channel opened under the
// connection's per-operation limit.
asio::awaitable<std::expected<std::shared_ptr<Relay>, RpcError>> open_relay(const DatabaseRoute& route) {
  const auto& profile = route.profile;
  auto opening = route.ssh->operation(route.ssh->direct_tcpip(profile.address, profile.port));
  auto channel = co_await std::move(opening);
  if (!channel) co_return fail("database_tunnel", "The SSH host could not open a channel to the database.");
  co_return Relay::bind(co_await asio::this_coro::executor, std::move(*channel));
}

// ---- PostgreSQL ----

// The SQLSTATE of the server's error report that ended a connect, if one
// came. While connecting the client writes reports in its SQLSTATE form,
// "<severity>:  <SQLSTATE>" and a newline, where the severity is in the
// server's language; the code itself is not, and ends the text.
std::optional<std::string> pg_connect_sqlstate(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.size() < 8 || text.substr(text.size() - 8, 3) != ":  ") return std::nullopt;
  const std::string_view code = text.substr(text.size() - 5);
  for (const char c : code)
    if (!(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'Z')) return std::nullopt;
  return std::string(code);
}

// A failed connect, told by the server's SQLSTATE where it answered with
// one, else by the step the client was in: reaching the address, the TLS
// handshake, or the exchange after it. Never by the words of a message,
// which follow the server's and the client's languages.
RpcError pg_connect_error(PGconn* conn, ConnStatusType phase) {
  const char* message = conn ? PQerrorMessage(conn) : nullptr;
  if (const auto sqlstate = pg_connect_sqlstate(message ? message : "")) {
    if (*sqlstate == "28P01" || *sqlstate == "28000")
      return RpcError("database_auth", "Database authentication failed.");
    if (*sqlstate == "3D000") return RpcError("database_missing", "The database does not exist.");
    return RpcError("database_connect", "The server rejected the connection.");
  }
  switch (phase) {
    case CONNECTION_NEEDED:
    case CONNECTION_STARTED:
      return RpcError("database_network", "Could not reach the database address and port.");
    case CONNECTION_SSL_STARTUP:
      return RpcError("database_tls", "Database TLS negotiation or identity verification failed.");
    default:
      break;
  }
  // The server asked for a password and the profile has none.
  if (conn && PQconnectionNeedsPassword(conn)) return RpcError("database_auth", "Database authentication failed.");
  return RpcError("database_network", "The PostgreSQL connection was interrupted.");
}

asio::awaitable<std::expected<std::unique_ptr<PgConnection>, RpcError>> postgres_open(const DatabaseRoute& route) {
  const auto& profile = route.profile;
  if (profile.tls && !kernel::tls::client_config()) co_return tls_error();
  // Read by libpq during the handshake, so held until the connection is up.
  std::shared_ptr<const TrustRoots> roots;
  if (profile.tls) {
    auto loading = load_trust_roots();
    roots = co_await std::move(loading);
    if (!roots) co_return tls_error();
  }
  std::shared_ptr<Relay> relay;
  if (route.ssh) {
    auto opened = co_await open_relay(route);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    relay = std::move(*opened);
  }
  // The relay ends with the connection, whichever way it ends.
  auto connection = std::make_unique<PgConnection>();
  connection->relay = relay;
  const std::string port = std::to_string(relay ? relay->port() : profile.port);
  const std::string password = route.password ? std::string(route.password->data(), route.password->size()) : "";
  std::vector<const char*> keys{"host", "port", "user", "dbname", "application_name", "options", "sslmode"};
  std::vector<const char*> values{profile.address.c_str(), port.c_str(), profile.username.c_str(),
                                  profile.database.c_str(), "Tarno", "-c statement_timeout=120000",
                                  // TLS is verified: the chain against the system roots and the
                                  // name against the profile's address, through SSH too.
                                  profile.tls ? "verify-full" : "disable"};
  if (profile.tls) {
    keys.insert(keys.end(), {"sslrootcert", "ssl_min_protocol_version"});
    values.insert(values.end(), {roots->path().c_str(), "TLSv1.2"});
  }
  if (relay) {
    keys.push_back("hostaddr");
    values.push_back("127.0.0.1");
  }
  if (route.password) {
    keys.push_back("password");
    values.push_back(password.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  connection->conn = PQconnectStartParams(keys.data(), values.data(), 0);
  PGconn* conn = connection->conn;
  if (!conn || PQstatus(conn) == CONNECTION_BAD) co_return std::unexpected(pg_connect_error(conn, CONNECTION_NEEDED));
  // Server reports that end the connect carry their SQLSTATE this way.
  PQsetErrorVerbosity(conn, PQERRORS_SQLSTATE);
  if (relay) relay->serve(local_port(PQsocket(conn)));
  // The step the connect was in when it last went on.
  ConnStatusType phase = PQstatus(conn);
  for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED) co_return std::unexpected(pg_connect_error(conn, phase));
    co_await wait_fd(PQsocket(conn), state == PGRES_POLLING_WRITING);
    phase = PQstatus(conn);
    state = PQconnectPoll(conn);
  }
  // Statement errors keep their full texts.
  PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
  if (PQsetnonblocking(conn, 1) != 0) co_return fail("database_network", "The PostgreSQL connection was interrupted.");
  co_return connection;
}

asio::awaitable<Answer> postgres_probe(const DatabaseRoute& route) {
  auto opening = postgres_open(route);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  PGconn* conn = (*opened)->conn;
  if (PQsendQuery(conn, "SELECT 1") != 1)
    co_return fail("database_network", "The PostgreSQL connection was interrupted.");
  for (;;) {
    if (PQflush(conn) == 1) {
      co_await wait_fd(PQsocket(conn), true);
      continue;
    }
    if (PQconsumeInput(conn) != 1) co_return fail("database_network", "The PostgreSQL connection was interrupted.");
    if (PQisBusy(conn)) {
      co_await wait_fd(PQsocket(conn), false);
      continue;
    }
    PGresult* result = PQgetResult(conn);
    if (!result) break;
    const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
    std::string message = ok ? "" : PQresultErrorMessage(result);
    PQclear(result);
    if (!ok) co_return fail("database_query", message.substr(0, 1024));
  }
  co_return Answer{};
}

// ---- MySQL ----

RpcError mysql_connect_error(MYSQL* mysql) {
  const unsigned number = mysql_errno(mysql);
  const std::string text = mysql_error(mysql);
  if (number == 1044 || number == 1045 || number == 1698)
    return RpcError("database_auth", "Database authentication or access failed.");
  if (number == 1049) return RpcError("database_missing", "The database does not exist.");
  if (text.find("TLS") != std::string::npos || text.find("SSL") != std::string::npos ||
      text.find("certificate") != std::string::npos)
    return RpcError("database_tls", "Database TLS negotiation or identity verification failed.");
  if (number >= 1000 && number < 2000) return RpcError("database_connect", "The server rejected the connection.");
  return RpcError("database_network", "Could not reach the database address and port.");
}

// What a MySQL connect needs, owned, for the database gate.
struct MysqlTarget {
  std::string host;
  unsigned port = 0;
  std::string username;
  std::string database;
  std::optional<std::string> password;
  std::shared_ptr<const TrustRoots> roots;
  std::shared_ptr<Relay> relay;
  // The name the server's certificate must carry: the profile's address,
  // also when `host` is the relay's loopback end.
  std::string server_name;
};

// Connects on the database gate. Connector/C still waits on its socket by
// itself during the TLS handshake, so it never runs on the async workers,
// where it would also stall the relay it talks to.
std::expected<std::unique_ptr<MysqlConnection>, RpcError> mysql_connect_blocking(
    const MysqlTarget& target, std::chrono::steady_clock::time_point deadline) {
  const auto timed_out = [] {
    return std::unexpected(RpcError("database_connect_timeout", "The database connection timed out."));
  };
  auto connection = std::make_unique<MysqlConnection>();
  connection->relay = target.relay;
  connection->mysql = mysql_init(nullptr);
  MYSQL* m = connection->mysql;
  if (!m) return fail("database_network", "Could not reach the database address and port.");
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  // Whatever the library waits for by itself ends with the connect limit.
  const unsigned limit = static_cast<unsigned>(kConnectLimit.count());
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &limit);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &limit);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &limit);
  const unsigned long packet = 4194304;
  mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  const my_bool on = 1;
  mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
  mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  // The hashed directory, not the PEM: Connector/C builds a new TLS context
  // for each connect, and a CA file is parsed whole each time.
  mysql_options(m, MYSQL_OPT_SSL_CAPATH, target.roots->directory().c_str());
  mysql_options(m, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
  mysql_options(m, MYSQL_OPT_SSL_CIPHER, "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384");
  MYSQL* connected = nullptr;
  const char* password = target.password ? target.password->c_str() : nullptr;
  const char* database = target.database.empty() ? nullptr : target.database.c_str();
  // Connector/C checks the certificate against the host it dialled, read
  // from the connection after the TLS handshake, and it waits through the
  // handshake by itself. Through SSH it dials the relay, so the recorded
  // host becomes the profile's address while the client waits for the
  // server's first answer to its TLS hello: the relay renames it before it
  // passes on the first byte past the server's greeting, which the server
  // sends only once the client has recorded the host and started TLS. The
  // certificate must name the server, not 127.0.0.1. The replaced text is
  // freed here once the connect is over, in case the library still holds it.
  struct Rename {
    std::mutex lock;
    MYSQL* mysql = nullptr;  // none once the connect is over
    std::string name;
    char* dialled = nullptr;
    unsigned char header[4] = {};
    std::size_t seen = 0;
  };
  auto rename = std::make_shared<Rename>();
  rename->mysql = m;
  rename->name = target.server_name;
  if (target.relay)
    target.relay->inspect_server_bytes([rename](std::string_view bytes) {
      std::lock_guard lock(rename->lock);
      for (const char c : bytes) {
        if (!rename->mysql) return;
        if (rename->seen < 4) rename->header[rename->seen] = static_cast<unsigned char>(c);
        ++rename->seen;
        const std::size_t length = rename->header[0] | (rename->header[1] << 8) | (rename->header[2] << 16);
        if (rename->seen <= 4 + length) continue;
        MYSQL* mysql = std::exchange(rename->mysql, nullptr);
        if (mysql->host && rename->name != mysql->host)
          if (char* named = ::strdup(rename->name.c_str())) rename->dialled = std::exchange(mysql->host, named);
        return;
      }
    });
  auto connect_start = [&] {
    const int status = mysql_real_connect_start(&connected, m, target.host.c_str(), target.username.c_str(), password,
                                                database, target.port, nullptr, CLIENT_FOUND_ROWS);
    // The socket exists now: only it may take the tunnel.
    if (target.relay && status != 0) target.relay->serve(local_port(mysql_get_socket(m)));
    return status;
  };
  auto connect_next = [&](int ready) { return mysql_real_connect_cont(&connected, m, ready); };
  const bool driven = mysql_drive(m, deadline, connect_start, connect_next);
  {
    std::lock_guard lock(rename->lock);
    rename->mysql = nullptr;
    std::free(std::exchange(rename->dialled, nullptr));
  }
  if (!driven) return timed_out();
  if (!connected) return std::unexpected(mysql_connect_error(m));
  const char* server = mysql_get_server_info(m);
  connection->mariadb = server && std::string_view(server).find("MariaDB") != std::string_view::npos;
  return connection;
}

std::optional<RpcError> mysql_probe_blocking(const MysqlTarget& target) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  const auto timed_out = [] { return RpcError("database_connect_timeout", "The database connection timed out."); };
  auto connection = mysql_connect_blocking(target, deadline);
  if (!connection) return std::move(connection.error());
  MYSQL* m = (*connection)->mysql;
  int error = 0;
  auto query_start = [&] { return mysql_real_query_start(&error, m, "SELECT 1", 8); };
  auto query_next = [&](int ready) { return mysql_real_query_cont(&error, m, ready); };
  if (!mysql_drive(m, deadline, query_start, query_next)) return timed_out();
  if (error) return RpcError("database_network", "The MySQL or MariaDB connection was interrupted.");
  MYSQL_RES* result = nullptr;
  auto store_start = [&] { return mysql_store_result_start(&result, m); };
  auto store_next = [&](int ready) { return mysql_store_result_cont(&result, m, ready); };
  const bool stored = mysql_drive(m, deadline, store_start, store_next);
  if (result) mysql_free_result(result);
  if (!stored) return timed_out();
  return std::nullopt;
}

asio::awaitable<std::expected<MysqlTarget, RpcError>> mysql_target(const DatabaseRoute& route) {
  const auto& profile = route.profile;
  // MySQL connections are always encrypted.
  if (!profile.tls) co_return tls_error();
  if (!kernel::tls::install_aes256_provider()) co_return tls_error();
  MysqlTarget target;
  auto loading = load_trust_roots();
  target.roots = co_await std::move(loading);
  if (!target.roots) co_return tls_error();
  if (route.ssh) {
    auto opened = co_await open_relay(route);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    target.relay = std::move(*opened);
  }
  // Through SSH the relay's loopback port is dialled; the certificate is
  // still checked against the profile's address.
  target.host = target.relay ? "127.0.0.1" : profile.address;
  target.server_name = profile.address;
  target.port = target.relay ? target.relay->port() : profile.port;
  target.username = profile.username;
  target.database = profile.database;
  if (route.password) target.password = std::string(route.password->data(), route.password->size());
  co_return target;
}

asio::awaitable<Answer> mysql_probe(const DatabaseRoute& route) {
  auto targeting = mysql_target(route);
  auto target = co_await std::move(targeting);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto job = blocking::database([target = std::move(*target)] {
    auto outcome = mysql_probe_blocking(target);
    if (target.relay) target.relay->close();
    return outcome;
  });
  auto done = co_await std::move(job);
  if (!done) co_return fail("database_network", "Could not reach the database address and port.");
  if (*done) co_return std::unexpected(std::move(**done));
  co_return Answer{};
}

// ---- SQLite ----

Answer sqlite_probe(const std::string& file) {
  const auto unreadable = [] { return fail("database_file", "The file could not be read as a SQLite database."); };
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close_v2);
  if (opened != SQLITE_OK) return unreadable();
  sqlite3_busy_timeout(db, 2000);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema", -1, &statement, nullptr) != SQLITE_OK)
    return unreadable();
  const int step = sqlite3_step(statement);
  sqlite3_finalize(statement);
  if (step != SQLITE_ROW) return unreadable();
  return {};
}

asio::awaitable<Answer> engine_probe(const DatabaseRoute& route) {
  switch (route.profile.engine) {
    case DatabaseEngine::postgresql:
      co_return co_await postgres_probe(route);
    case DatabaseEngine::mysql:
      co_return co_await mysql_probe(route);
    case DatabaseEngine::sqlite: {
      const std::string file = route.sqlite_file.value_or(route.profile.file);
      auto job = blocking::database([file] { return sqlite_probe(file); });
      auto done = co_await std::move(job);
      if (!done) co_return fail("database_file", "The file could not be read as a SQLite database.");
      co_return Answer{};
    }
  }
  co_return Answer{};
}

}  // namespace

PgConnection::~PgConnection() {
  if (conn) PQfinish(conn);
  if (relay) relay->close();
}

MysqlConnection::~MysqlConnection() {
  if (mysql) {
    if (const auto fd = mysql_get_socket(mysql); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (result) mysql_free_result(result);
    mysql_close(mysql);
  }
  if (relay) relay->close();
}

asio::awaitable<std::expected<std::unique_ptr<PgConnection>, RpcError>> postgres_connect(const DatabaseRoute& route) {
  return postgres_open(route);
}

asio::awaitable<std::expected<std::unique_ptr<MysqlConnection>, RpcError>> mysql_connect(const DatabaseRoute& route) {
  auto targeting = mysql_target(route);
  auto target = co_await std::move(targeting);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  auto job = blocking::database([target = std::move(*target), deadline] {
    auto connected = mysql_connect_blocking(target, deadline);
    if (!connected && target.relay) target.relay->close();
    return connected;
  });
  auto done = co_await std::move(job);
  if (!done) co_return fail("database_network", "Could not reach the database address and port.");
  co_return std::move(*done);
}

// Waits until `fd` is readable or writable, without owning it.
asio::awaitable<void> wait_fd(int fd, bool write) {
  asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, fd);
  boost::system::error_code ec;
  co_await descriptor.async_wait(
      write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
      asio::redirect_error(asio::use_awaitable, ec));
  descriptor.release();
  // A deadline that cancelled the wait ends the whole step.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

asio::awaitable<std::expected<void, RpcError>> probe(const DatabaseRoute& route) {
  auto limited = kernel::with_timeout(kConnectLimit, engine_probe(route));
  auto result = co_await std::move(limited);
  if (!result) co_return fail("database_connect_timeout", "The database connection timed out.");
  co_return std::move(*result);
}

}  // namespace tarno::core::database
