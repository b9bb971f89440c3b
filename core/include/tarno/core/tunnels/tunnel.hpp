#pragma once
// Tunnel: a forwarding rule of kind "local", "remote" or "dynamic" running
// over one SSH connection.
//
// Local and dynamic tunnels listen here and carry each accepted connection
// over its own direct-tcpip channel (a dynamic one first asks the client
// where to, in SOCKS5). A remote tunnel asks the server to listen
// (tcpip-forward) and carries each forwarded-tcpip channel the server opens
// for that exact address and port to a new TCP connection from here. Every
// carried connection is a flow under the three permits of flows.hpp; flows
// relay with one 8 KiB buffer per direction and pass a half-close on.
//
// stop() ends it cleanly: no new flow after its first step, the listener
// closed, for a remote tunnel the route removed before cancel-tcpip-forward
// is sent, and the running flows given at most 2 s. Dropping a tunnel
// without stop() cancels it and removes its route, so that its address is
// free again on the connection.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarno/core/ssh/connection.hpp"
#include "tarno/core/tunnels/flows.hpp"
#include "tarno/kernel/notify.hpp"
#include "tarno/protocol/forward_rule.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::tunnels {

inline constexpr std::chrono::seconds kHandshakeLimit{10};
inline constexpr std::chrono::seconds kRemoteConnectLimit{10};
inline constexpr std::chrono::seconds kStopFlowWait{2};
inline constexpr std::size_t kRelayBuffer = 8192;

struct RemoteRoutes;

// One cancel-tcpip-forward on its way. A request that outlives its caller's
// time limit still gets its answer, and a later attempt must not send a
// second cancel that the server, its listener gone by then, would refuse:
// the attempt is kept and awaited again until it has an answer.
struct Cleanup {
  std::mutex mutex;
  std::optional<std::expected<void, protocol::RpcError>> result;
  kernel::Notify done;
};
// Sends the request in a task of its own.
std::shared_ptr<Cleanup> start_cleanup(boost::asio::any_io_executor executor,
                                       std::shared_ptr<ssh::SshConnection> connection, std::string address,
                                       std::uint16_t port);
// The answer of `attempt`, waiting at most `limit`; past it the operation
// time-out error, the attempt going on.
boost::asio::awaitable<std::expected<void, protocol::RpcError>> await_cleanup(
    std::shared_ptr<Cleanup> attempt, std::chrono::steady_clock::duration limit);
// Whether a new attempt is needed: none yet, or the last one failed.
bool needs_new_cleanup(const std::shared_ptr<Cleanup>& attempt);

class Tunnel {
  struct Passkey {};

 public:
  using Started = std::expected<std::shared_ptr<Tunnel>, protocol::RpcError>;

  // Errors carry the failure's localized message where it has one
  // (operation_failed code; the caller chooses its own).
  static boost::asio::awaitable<Started> start(protocol::ForwardRule rule,
                                               std::shared_ptr<ssh::SshConnection> connection);
  boost::asio::awaitable<std::expected<void, protocol::RpcError>> stop();

  Tunnel(Passkey, protocol::ForwardRule rule, std::shared_ptr<ssh::SshConnection> connection,
         std::shared_ptr<ForwardFlows> flows);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  const protocol::ForwardRule& rule() const { return rule_; }
  const std::shared_ptr<ssh::SshConnection>& connection() const { return connection_; }
  const std::shared_ptr<ForwardFlows>& flows() const { return flows_; }
  // The listener met an accept error that retrying cannot mend; the tunnel
  // carries nothing more and is replaced by the next start.
  bool listener_failed() const { return listener_failed_->load(); }
  // The cancel-tcpip-forward of a remote tunnel's stop, once sent.
  const std::shared_ptr<Cleanup>& cleanup() const { return cleanup_; }

 private:
  protocol::ForwardRule rule_;
  std::shared_ptr<ssh::SshConnection> connection_;
  std::shared_ptr<ForwardFlows> flows_;
  std::shared_ptr<RemoteRoutes> routes_;           // remote tunnels
  std::unique_ptr<kernel::TaskTracker> listener_;  // local and dynamic tunnels
  std::shared_ptr<std::atomic<bool>> listener_failed_ = std::make_shared<std::atomic<bool>>(false);
  bool route_removed_ = false;
  std::shared_ptr<Cleanup> cleanup_;
};

}  // namespace tarno::core::tunnels
