#pragma once
// Android forwards and reverses. A forward listens on 127.0.0.1 and carries
// each connection to a device service "tcp:{port}"; a reverse asks the
// device to forward one of its loopback ports to the host, either to a
// loopback listener of ours that an adb server dials, or, over direct USB,
// to an incoming ADB service "localabstract:tarno-{hex}" the device opens
// streams under. The daemon relays every connection itself, so each one is
// counted against the tunnel's 32 flows and the process-wide pool.
#include <atomic>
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

#include "tarno/core/tunnels/android_entries.hpp"
#include "tarno/kernel/cancellation_token.hpp"

namespace keldaron::client::client {
class AdbClient;
}
namespace tarno::kernel {
class TaskTracker;
}

namespace tarno::core::tunnels::android {

using Client = std::shared_ptr<const keldaron::client::client::AdbClient>;

inline constexpr std::size_t kTunnelFlows = 32;
inline constexpr auto kTick = std::chrono::milliseconds(250);
inline constexpr auto kInstallLimit = std::chrono::seconds(5);
inline constexpr auto kRemoveLimit = std::chrono::seconds(4);
inline constexpr auto kOpenLimit = std::chrono::seconds(10);
inline constexpr auto kConnectLimit = std::chrono::seconds(4);
inline constexpr std::string_view kInstallSilent = "Android reverse listener did not respond";

// One device-side reverse entry, and what keeps its host end alive.
class ReverseListener {
 public:
  ReverseListener(std::string host, Client client, std::shared_ptr<void> listener = nullptr)
      : host_(std::move(host)), client_(std::move(client)), listener_(std::move(listener)) {}

  const std::string& host() const { return host_; }
  const Client& client() const { return client_; }

  // The device port used; the device's own refusal keeps its text.
  struct InstallError {
    std::string text;
    bool refused = false;  // the device answered FAIL: nothing was installed
  };
  boost::asio::awaitable<std::expected<std::uint16_t, InstallError>> install(std::uint16_t port) const;
  // Removes every entry of this host spec (only the one of `expected` when
  // known).
  boost::asio::awaitable<std::expected<void, std::string>> remove(std::optional<std::uint16_t> expected) const;

 private:
  std::string host_;
  Client client_;
  std::shared_ptr<void> listener_;
};

struct AndroidTunnelState {
  enum class Kind { listening, cleanup_pending, stopped } kind = Kind::stopped;
  std::uint16_t port = 0;
};

struct Listener;

class AndroidTunnel {
 public:
  explicit AndroidTunnel(std::optional<ReverseListener> reverse = std::nullopt);
  ~AndroidTunnel();
  AndroidTunnel(const AndroidTunnel&) = delete;
  AndroidTunnel& operator=(const AndroidTunnel&) = delete;

  // Records the port and starts the accept loop (250 ms liveness tick,
  // 32 flows, the shared pool). `changed` is called once when the loop ends.
  void run(std::uint16_t port, Listener listener, Client client, std::uint16_t target_port,
           std::function<void()> changed, kernel::CancellationToken shutdown);
  AndroidTunnelState state() const;
  // Ends the loop and its flows, then removes the reverse entry, if any,
  // within 4 seconds; on failure the entry is kept.
  boost::asio::awaitable<std::expected<void, std::string>> stop();

 private:
  // A stop clears the reverse while readers of the state may be on other
  // workers; `task_` and `port_` are set by run() before the tunnel is shared.
  mutable std::mutex reverse_lock_;
  std::optional<ReverseListener> reverse_;
  kernel::CancellationToken token_;
  std::shared_ptr<kernel::TaskTracker> task_;
  std::optional<std::uint16_t> port_;
  // Whether the local port still takes connections: a cancelled tunnel
  // reads as listening until its accept loop has closed the port.
  std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(false);
};

// How a start failed: plainly (nothing left on the device; the tunnel is
// gone), or with the device's state unknown (the tunnel holds the reverse).
struct StartFailure {
  std::string text;
  std::shared_ptr<AndroidTunnel> unconfirmed;
};
using Started = std::expected<std::pair<std::shared_ptr<AndroidTunnel>, std::uint16_t>, StartFailure>;

boost::asio::awaitable<Started> start_forward(Client client, std::uint16_t listen_port, std::uint16_t target_port,
                                              std::function<void()> changed, kernel::CancellationToken shutdown);
boost::asio::awaitable<Started> start_reverse(Client client, std::uint16_t listen_port, std::uint16_t target_port,
                                              std::function<void()> changed, kernel::CancellationToken shutdown);

// The core's running Android tunnels by rule id. The lock is held for one
// lookup, insert or remove, never across a tunnel's stop.
struct TunnelMap {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<AndroidTunnel>, std::less<>> tunnels;
};

}  // namespace tarno::core::tunnels::android
