#pragma once
// SshConnection: one live, authenticated SSH connection to one hop of a
// route, and ssh::connect, which makes it.
//
// A connect, in order: the host is validated again with its effective
// options; a host that needs a local proxy must have one; the method list
// and the selected identity are checked; the trust of the hop's scope is
// read (HostKeyVerifier::prepare); then, under one deadline of `timeout` seconds, the transport is
// opened (a saved proxy, a ProxyCommand child, a direct-tcpip channel on the
// previous hop, or TCP) and the handshake runs over it. The server's host
// key is then held against the trust: a key that is not trusted yet, or one
// that changed, ends the connect with host_key_unknown or host_key_changed
// and a pending decision the user can accept (trust.accept). Authentication
// follows, one method after another, each attempt with a timer of its own;
// a keyboard-interactive prompt ends the connect with authentication_challenge
// and a pending challenge that respond() continues.
//
// Every libssh call of a connection runs on a driver thread of its own (see
// src/ssh/session_driver.hpp); none blocks an io thread. The hop's socket is
// ours (src/ssh/hop_socket.cpp): a TCP socket we connected, a socket pair
// whose other end is a ProxyCommand child's standard input and output, or a
// socket pair pumped to the previous hop's direct-tcpip channel. libssh reads no configuration file and no
// known_hosts file: host keys are decided by the request's verifier.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/metrics/metrics.hpp"
#include "tarno/core/ssh/channel.hpp"
#include "tarno/core/ssh/host_key.hpp"
#include "tarno/core/ssh/options.hpp"
#include "tarno/kernel/mutex.hpp"
#include "tarno/kernel/semaphore.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/kernel/unique_fd.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/identity.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::events {
class ResourceEvents;
}

namespace tarno::core::ssh {

using Clock = std::chrono::steady_clock;

namespace detail {
class Session;
struct Handshake;
}  // namespace detail

class SshConnection;

// A hop reached through a saved proxy profile.
struct ProxyRoute {
  // The profile's compact JSON, as the route marker of the hop's scope uses it.
  std::string profile_json;
  // Opens a TCP stream through the proxy to (address, port); its errors are
  // returned unchanged. The connect bounds it with its deadline.
  std::function<boost::asio::awaitable<std::expected<kernel::UniqueFd, protocol::RpcError>>(std::string address,
                                                                                            std::uint16_t port)>
      connect;
};

// ---- Pending keyboard-interactive challenges ----

struct Prompt {
  std::string prompt;
  bool echo = false;
};

// One keyboard-interactive exchange waiting for the desktop's answers; it
// holds the live session in the middle of its authentication. Dropping it
// abandons the exchange.
class PendingAuth {
 public:
  explicit PendingAuth(std::shared_ptr<detail::Handshake> handshake);
  ~PendingAuth();
  const std::vector<Prompt>& prompts() const;
  const std::string& host_id() const;
  std::shared_ptr<detail::Handshake> handshake() const { return handshake_; }

 private:
  std::shared_ptr<detail::Handshake> handshake_;
};

// The daemon-wide table of pending challenges: at most 16, each kept for
// less than 120 seconds. An asynchronous lock serialises the purge, the
// count and the insertion, so the limit holds under concurrent connects.
class PendingAuthTable {
 public:
  static constexpr std::size_t kCapacity = 16;
  static constexpr std::chrono::seconds kLifetime{120};

  // Purges, then records `entry` under a fresh UUID; resource_limit when 16
  // entries remain.
  boost::asio::awaitable<std::expected<std::string, protocol::RpcError>> record(std::shared_ptr<PendingAuth> entry,
                                                                                Clock::time_point now = Clock::now());
  // Takes the entry out; null when there is none or it is 120 s old.
  boost::asio::awaitable<std::shared_ptr<PendingAuth>> take(std::string id, Clock::time_point now = Clock::now());
  // Removes every entry recorded 120 or more whole seconds before `now`.
  boost::asio::awaitable<void> purge(Clock::time_point now = Clock::now());
  // Drops the entry; whether there was one.
  boost::asio::awaitable<bool> cancel(std::string id);
  boost::asio::awaitable<std::size_t> size();

 private:
  struct Entry {
    std::shared_ptr<PendingAuth> pending;
    Clock::time_point recorded;
  };
  void purge_locked(Clock::time_point now);
  kernel::Mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// ---- What connects share ----

struct SharedState {
  PendingAuthTable pending_auth;
  // Published "connections" changes; optional.
  std::shared_ptr<events::ResourceEvents> events;
  // Records a metric sample in microseconds; optional.
  std::function<void(std::string_view name, std::uint64_t micros)> record_metric;
  // The secret kept for an identity id (a key identity's ImportedKey JSON, a
  // password identity's password). Blocking; run on the blocking pool.
  std::function<std::expected<std::string, protocol::Error>(std::string_view id)> secret;
  // The saved identity of an id; none when there is no such identity.
  // Blocking; run on the database pool.
  std::function<std::expected<std::optional<protocol::Identity>, protocol::Error>(std::string_view id)> identity;
  // The ssh-agent socket; SSH_AUTH_SOCK of the daemon when unset.
  std::optional<std::string> agent_socket;
};

struct ConnectRequest {
  protocol::HostProfile host;  // with its effective options
  // Decides the server's key for this hop; kept by the connection.
  std::shared_ptr<HostKeyVerifier> verifier;
  std::optional<ProxyRoute> proxy;
  std::shared_ptr<SshConnection> previous;
  std::optional<std::string> secret;  // a password or key passphrase the caller supplied
  std::shared_ptr<SharedState> shared;
};

using ConnectResult = std::expected<std::shared_ptr<SshConnection>, protocol::RpcError>;

boost::asio::awaitable<ConnectResult> connect(ConnectRequest request);

// Answers a pending challenge: the connection, a further challenge
// (authentication_challenge), or why it failed. `password` is kept for the
// methods that follow keyboard-interactive.
boost::asio::awaitable<ConnectResult> respond(std::shared_ptr<SharedState> shared, std::string challenge_id,
                                              std::vector<std::string> responses, std::optional<std::string> password);

// A failure of a blocking read as an RpcError: storage_error with its text.
protocol::RpcError rpc(const protocol::Error& error);

// The error of an operation that ran out of its time.
protocol::RpcError operation_timeout_error();

// Every connection runs a driver thread that ends shortly after the last
// holder of its transport lets go. Waits until none is left, at most
// `limit`; whoever owns the runtime calls it after releasing its
// connections and before the runtime goes, since a driver completes its
// waiters on the runtime's executors.
bool wait_for_drivers(std::chrono::milliseconds limit);

// A forwarded-tcpip channel the server opened for a tcpip-forward listener.
struct ForwardedTcpip {
  std::string address;     // the listener's address, as the server names it
  std::uint16_t port = 0;  // the listener's port
  std::string origin;
  std::uint16_t origin_port = 0;
};

class SshConnection : public std::enable_shared_from_this<SshConnection> {
 public:
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // The host profile it was made for, with its effective options.
  const protocol::HostProfile& host() const { return host_; }
  const std::string& host_id() const { return host_.id; }
  // A UUID naming this connection.
  const std::string& id() const { return id_; }
  // The host's name, or its address when it has none.
  const std::string& title() const { return host_.name.empty() ? host_.address : host_.name; }
  // The authority of the shells' working-directory reports.
  const std::string& authority() const { return host_.address; }
  // What verified the server's key; it knows the hop's trust scope.
  const std::shared_ptr<HostKeyVerifier>& verifier() const { return verifier_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& algorithm() const { return algorithm_; }
  const std::shared_ptr<SshConnection>& previous() const { return previous_; }
  const std::optional<ProxyRoute>& proxy() const { return proxy_; }
  const std::shared_ptr<SharedState>& shared() const { return shared_; }

  // True while the transport lives.
  bool healthy_now() const;
  Clock::time_point last_used() const;
  void touch(Clock::time_point now = Clock::now());

  // The connection's own duration samples ("ssh.channel_open").
  const metrics::Metrics& metrics() const { return *metrics_; }

  // The limit of one operation: `timeout`, 0 counts as 1, at most 15 s.
  std::chrono::seconds operation_timeout() const { return options::operation_timeout(host_); }

  // Runs `work` under the operation limit; past it the work is dropped and
  // the result is the operation time-out error.
  template <class T, class E>
  boost::asio::awaitable<std::expected<T, E>> operation(boost::asio::awaitable<std::expected<T, E>> work) const {
    auto limited = kernel::with_timeout(operation_timeout(), std::move(work));
    auto result = co_await std::move(limited);
    if (!result) co_return std::unexpected(timed_out<E>());
    co_return std::move(*result);
  }

  // A new session channel ("ssh.channel_open" is recorded on success).
  boost::asio::awaitable<std::expected<Channel, SshError>> channel();
  // A direct-tcpip channel to (host, port), originating at (origin, origin_port).
  boost::asio::awaitable<std::expected<Channel, SshError>> direct_tcpip(std::string host, std::uint16_t port,
                                                                        std::string origin = "127.0.0.1",
                                                                        std::uint16_t origin_port = 0);
  // The global requests of remote forwarding; tcpip_forward answers the
  // port the server bound (the asked one unless that was 0).
  boost::asio::awaitable<std::expected<std::uint16_t, SshError>> tcpip_forward(std::string address, std::uint16_t port);
  boost::asio::awaitable<std::expected<void, SshError>> cancel_tcpip_forward(std::string address, std::uint16_t port);
  // Asked, on the connection's driver thread and without waiting, about
  // every forwarded-tcpip open the server sends: an empty answer refuses
  // it; otherwise the channel is accepted and the answer is run with it on
  // an io thread. Opens that arrive without an admitter are refused.
  using ForwardedAdmit = std::function<std::function<void(Channel)>(const ForwardedTcpip&)>;
  void on_forwarded_tcpip(ForwardedAdmit admit);

  // What the handshake settled on for the data the server sends: the cipher
  // and the MAC as libssh names them (an AEAD cipher such as AES-GCM
  // carries its own tag, which libssh names "aead-gcm" or "aead-poly1305").
  struct Algorithms {
    std::string cipher;
    std::string mac;
  };
  // None once the transport ended.
  boost::asio::awaitable<std::optional<Algorithms>> algorithms() const;

  // Ends the transport now; channels fail, healthy_now turns false.
  void disconnect();

  // The 64 permits that forwarded flows on this connection take.
  const std::shared_ptr<kernel::Semaphore>& forward_permits() const { return forward_permits_; }

  // The overflow slot: none or one connection to the same host that takes
  // the session channels this one refuses. Read and written only under
  // `overflow_lock`.
  kernel::Mutex overflow_lock;
  std::shared_ptr<SshConnection> overflow;

  // Once-only cells of the layers above: the SFTP view and the answer of
  // the shell-integration probe, each filled under its lock.
  kernel::Mutex files_lock;
  std::shared_ptr<void> files;
  kernel::Mutex shell_probe_lock;
  std::optional<bool> shell_integration;
  // The remote-forward routes of the tunnels on this connection, made by
  // the tunnels area on first use; a plain lock, held for no wait.
  std::mutex remote_routes_lock;
  std::shared_ptr<void> remote_routes;

 private:
  friend struct detail::Handshake;
  SshConnection() = default;

  template <class E>
  static E timed_out() {
    if constexpr (std::is_same_v<E, protocol::RpcError>) {
      return operation_timeout_error();
    } else if constexpr (std::is_same_v<E, protocol::Error>) {
      return protocol::Error(operation_timeout_error());
    } else {
      return E{operation_timeout_error().message};
    }
  }

  protocol::HostProfile host_;
  std::string id_;
  std::shared_ptr<HostKeyVerifier> verifier_;
  std::string fingerprint_;
  std::string algorithm_;
  std::shared_ptr<SshConnection> previous_;
  std::optional<ProxyRoute> proxy_;
  std::shared_ptr<SharedState> shared_;
  std::shared_ptr<detail::Session> session_;
  std::shared_ptr<kernel::Semaphore> forward_permits_;
  std::unique_ptr<metrics::Metrics> metrics_ = std::make_unique<metrics::Metrics>();
  mutable std::mutex used_mutex_;
  Clock::time_point last_used_;
};

}  // namespace tarno::core::ssh
