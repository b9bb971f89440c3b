#pragma once
// Route: everything needed to reach one Redis server (the profile, the
// secrets read from the keychain, an optional SSH connection to tunnel
// through, an optional TLS configuration), and the one way Redis
// connections are opened: Route::connect opens the transport (TCP, or a
// direct-tcpip channel of the SSH connection), wraps it in TLS when asked,
// sends AUTH and SELECT, all within one 12-second limit.
//
// Connection is the reconnecting holder of one wire: it keeps the database
// the wire works in and opens a new wire on the next use after a transport
// failure dropped the old one. Its owner serializes access.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tarno/core/redis/wire.hpp"
#include "tarno/platform/secret_buffer.hpp"
#include "tarno/protocol/redis.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::kernel::tls {
class ClientConfig;
}
namespace tarno::core::ssh {
class SshConnection;
}

namespace tarno::core::redis {

inline constexpr std::chrono::seconds kCommandLimit{4};
inline constexpr std::chrono::seconds kConnectLimit{12};

using TlsConfig = std::shared_ptr<const kernel::tls::ClientConfig>;

struct Route {
  protocol::redis::RedisProfile profile;
  std::optional<platform::SecretBuffer> password;
  std::optional<platform::SecretBuffer> client_key_pem;
  std::shared_ptr<ssh::SshConnection> ssh;
  TlsConfig tls;
};

template <class T>
using Result = std::expected<T, protocol::RpcError>;

// The set-up itself, without a limit of its own.
boost::asio::awaitable<Result<std::unique_ptr<wire::Wire>>> connect_inner(const Route& route, std::uint32_t database);
// connect_inner within 12 seconds, else redis_connect_timeout.
boost::asio::awaitable<Result<std::unique_ptr<wire::Wire>>> connect(const Route& route, std::uint32_t database);

// One command on a wire within 4 seconds: a failed exchange as transport
// (not a write), an error reply through checked.
boost::asio::awaitable<Result<wire::Reply>> send(wire::Wire& wire, const wire::Command& command);

// INFO server: refuses a cluster-mode server, reports {"version"}.
boost::asio::awaitable<Result<nlohmann::json>> probe(wire::Wire& wire);
// A fresh connection on the profile's database, the probe, closed again.
boost::asio::awaitable<Result<nlohmann::json>> probe_route(const Route& route);

class Connection {
 public:
  explicit Connection(std::uint32_t database) : database_(database) {}
  Connection(std::unique_ptr<wire::Wire> wire, std::uint32_t database) : wire_(std::move(wire)), database_(database) {}

  std::uint32_t database() const { return database_; }
  bool connected() const { return static_cast<bool>(wire_); }
  // The wire, leaving this connection to reconnect on its next use.
  std::unique_ptr<wire::Wire> take_wire() { return std::move(wire_); }

  // The held wire, or a new one through the route.
  boost::asio::awaitable<Result<wire::Wire*>> connect(const Route& route);
  // One command; a failed exchange drops the wire and is result_unknown
  // when `write` is set, except a command refused before any byte left.
  boost::asio::awaitable<Result<wire::Reply>> execute(const Route& route, const wire::Command& command, bool write);
  // Several commands in one exchange; error replies stay in the list.
  boost::asio::awaitable<Result<std::vector<wire::Reply>>> pipeline(const Route& route,
                                                                    const std::vector<wire::Command>& commands);

 private:
  std::unique_ptr<wire::Wire> wire_;
  std::uint32_t database_ = 0;
};

}  // namespace tarno::core::redis
