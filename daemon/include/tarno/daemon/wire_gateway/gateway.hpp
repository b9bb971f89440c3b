#pragma once
// The wire gateway: what serves one connection of wire.sock after the
// listener accepted it.
//
// A connection is checked (the peer must run as the socket's owner, else it
// is closed before any byte), then gets 3 seconds for its hello, then is
// served by one task: up to 64 requests at once, each under a cancellation
// token of its own, and terminal output streams paced by the client's
// credit. Refusals of well-formed requests are answered with an ApiError;
// any protocol violation closes the connection without a word.
//
// The rate windows of the methods (one second each) belong to the Gateway
// and so hold for all connections of the process together.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/terminal/control.hpp"
#include "tarno/daemon/unix_socket.hpp"
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/semaphore.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/version.hpp"

namespace tarno::core::terminal {
class Session;
}
namespace tarno::core::service {
class Core;
}

namespace tarno::daemon::wire_gateway {

inline constexpr std::size_t kConnections = 32;
inline constexpr std::chrono::seconds kHandshakeTimeout{3};
inline constexpr std::chrono::seconds kFrameWriteTimeout{3};
inline constexpr std::chrono::seconds kIdleTimeout{120};
inline constexpr std::size_t kRequestsPerConnection = 64;
inline constexpr std::uint32_t kCreditLimit = 4'194'304;
inline constexpr std::size_t kCompactChunk = 32'768;
inline constexpr std::size_t kJsonChunk = 12'288;
inline constexpr std::uint16_t kMinGrid = 2;
inline constexpr std::uint16_t kMaxGrid = 1000;
inline constexpr std::uint32_t kRetryMillis = 1000;
// What lifecycle.status reports as the core's version.
inline constexpr std::string_view kCoreVersion = kTarnodVersion;

// Shared by every wire connection of one listener.
class Gateway {
 public:
  explicit Gateway(uid_t owner) : owner_(owner) {}

  // The owner of wire.sock, whom every peer must run as.
  uid_t owner() const { return owner_; }

  // Admits one call of `method` when fewer than `limit` were admitted in
  // its current one-second window. A window that has run out restarts on
  // the next attempt, admitted or not; a refusal does not count.
  bool admit(std::uint16_t method, std::uint16_t limit);

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    std::uint16_t count = 0;
  };
  const uid_t owner_;
  std::mutex mutex_;
  std::map<std::uint16_t, Window> windows_;
};

// What a wire connection needs of the core.
class Service {
 public:
  using Session = core::terminal::Session;
  template <class T>
  using Result = std::expected<T, protocol::RpcError>;

  virtual ~Service() = default;

  // The core's root token: cancelled when the daemon stops, and cancelled
  // by a wire connection after it answered lifecycle.shutdown.
  virtual kernel::CancellationToken stop_token() const = 0;
  // Constant time.
  virtual bool admin_token_matches(std::string_view credential) const = 0;
  // A registered session of any kind; not_found otherwise.
  virtual Result<std::shared_ptr<Session>> session(std::string_view id) = 0;
  // A registered interactive terminal: not_found, or invalid_input for a
  // session of another kind.
  virtual Result<std::shared_ptr<Session>> interactive_terminal(std::string_view id) = 0;
  // transfer_active while a ZMODEM transfer runs on the session.
  virtual Result<void> require_idle_transfer(Session& session) = 0;
  // Queues input or a resize for the session's own task, as the desktop.
  virtual boost::asio::awaitable<Result<void>> desktop_pty_control(std::shared_ptr<Session> session,
                                                                   std::uint64_t generation,
                                                                   core::terminal::Control control) = 0;
};

// The wire socket's back-end: the gateway's view of the real core.
std::shared_ptr<Service> wire_socket_backend(std::shared_ptr<core::service::Core> core);

// Serves one accepted connection until it closes; `permit` (the wire
// connection's) and everything the connection took are given back when it
// returns. `streams` is the output-stream limit shared with the control
// socket.
boost::asio::awaitable<void> serve(UnixSocket socket, kernel::Permit permit, std::shared_ptr<Gateway> gateway,
                                   std::shared_ptr<Service> service, std::shared_ptr<kernel::Semaphore> streams);

}  // namespace tarno::daemon::wire_gateway
