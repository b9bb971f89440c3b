#pragma once
// The core's SSH connections: route resolution of saved hosts, the pool of
// live connections by host id with reuse only while healthy and trusted,
// the health sweep, and the methods hosts.test, auth.respond and
// auth.cancel. The SSH layer itself is core/ssh; this is the glue that gives
// it the core's store, settings, secrets, metrics and change events.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/service/host_key_trust.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/json/value.hpp"
#include "tarno/kernel/mutex.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::connections {

using ConnectionPtr = std::shared_ptr<ssh::SshConnection>;

class Connections {
 public:
  explicit Connections(Core& core);

  // Pending challenges, the identities and their secrets and metrics,
  // shared by every connect of the core.
  const std::shared_ptr<ssh::SharedState> shared;
  // Pending host-key decisions, shared by the core's verifiers.
  const std::shared_ptr<known_hosts::TrustState> trust;

  // Live connections by host id, under an asynchronous lock.
  kernel::Mutex pool_lock;
  std::map<std::string, ConnectionPtr, std::less<>> pool;
};

// The core's connection state (Core::connections), made with the core;
// callers hold it for as long as they use it.
std::shared_ptr<Connections> state(Core& core);

// At stop: drops the pending challenges and every pooled connection, so
// that connections nobody else holds end with their drivers. Connects that
// finish afterwards no longer enter the pool.
boost::asio::awaitable<void> release_connections(Core& core);

// ---- Routes (blocking: they read the store) ----

// The saved host; operation_failed "Host not found" when there is none.
std::expected<protocol::HostProfile, protocol::RpcError> host(Core& core, std::string_view id);
// Replaces the host's options by the effective ones: the settings'
// timeout, keepalive and keepalive_max (null when absent), then the host's
// group options, then its own.
std::expected<void, protocol::RpcError> resolve_host_options(Core& core, protocol::HostProfile& host);

struct Route {
  std::vector<protocol::HostProfile> jumps;  // in connection order, options resolved
  std::optional<json::Value> proxy;          // the proxy profile of the first hop
};
// The jump hosts and the proxy of a host's route.
std::expected<Route, protocol::RpcError> route_for_host(Core& core, const protocol::HostProfile& host);

struct ResolvedRoute {
  std::vector<protocol::HostProfile> hosts;  // the jump hosts, then the host itself, options resolved
  std::optional<json::Value> proxy;
};
// The route of a saved host, read under the configuration lock.
std::expected<ResolvedRoute, protocol::RpcError> resolved_route(Core& core, std::string_view host_id);

// ---- Connections ----

// The live authenticated connection of a saved host: a pooled one while it
// is healthy and its key still trusted, else a new one along the route.
boost::asio::awaitable<std::expected<ConnectionPtr, protocol::RpcError>> connection(
    Core& core, std::string host_id, std::optional<std::string> password);

// Connects every hop of `route` (reusing pooled hops whose scope matches);
// the last hop's connection.
boost::asio::awaitable<std::expected<ConnectionPtr, protocol::RpcError>> connect_route(
    Core& core, ResolvedRoute route, std::optional<std::string> password, bool pool_target);

// A session channel on `primary`, or, when the server refuses one more
// there (reason 2 or 4), on its overflow connection: the one in its slot
// while healthy and trusted, else a new connection along the same route
// (authenticated with `password`), which then takes the slot.
boost::asio::awaitable<std::expected<ssh::SessionChannel, protocol::RpcError>> open_ssh_session_channel(
    Core& core, std::optional<std::string> password, ConnectionPtr primary);

// One {target, timings} per live pooled connection: its pool key and its
// own metrics report. Blocking: waits for the pool's lock on the calling
// thread, so run it on the blocking pool.
json::Value connection_metrics(Core& core);

// The 5-second sweep: old challenges go, and pooled connections nobody
// uses are dropped when they are dead or idle for more than 899 seconds.
boost::asio::awaitable<void> maintain_connections(Core& core);

// hosts.test: a fresh connection along the host's route; {"connected",
// "authenticated", "host_id", "fingerprint"}, or the connect's error (a
// pending trust or challenge among them).
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> test_host(Core& core, protocol::HostProfile host,
                                                                                 std::optional<std::string> password);

// auth.respond and auth.cancel.
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> respond_ssh_auth(Core& core, json::Value params);
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> cancel_ssh_auth(Core& core, json::Value params);

}  // namespace tarno::core::service::connections
