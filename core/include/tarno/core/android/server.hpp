#pragma once
// The shared adb server: where it listens (read once from the environment),
// its long device list, and starting one from an installed `adb` when
// nothing listens and the daemon is not sandboxed.
//
// A ServerDevice's id is the SHA-256 (hex) of "<transport id>:<serial>", so
// it changes with every reconnection the server numbers anew.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "keldaron/client/server.hpp"
#include "tarno/core/android/device.hpp"
#include "tarno/json/value.hpp"
#include "tarno/kernel/mutex.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::android::server {

using keldaron::client::server::AdbServer;

struct ServerDevice {
  std::string id;
  std::string name;
  std::string serial;
  std::uint64_t transport_id = 0;
  bool online = false;
  Transport transport = Transport::usb;
};

// {"id", "name", "transport"} in that order.
json::Value device_json(const ServerDevice& device);
json::Value devices_json(const std::vector<ServerDevice>& devices);

// One line of "host:devices-l"; none for a line without a usable
// transport id, with fewer than two tokens, or a serial holding NUL.
std::optional<ServerDevice> parse_device(std::string_view line);
// Every line of a reply that parse_device takes, in order.
std::vector<ServerDevice> parse_devices(std::string_view reply);

// The GUID of a host:pair reply: it begins "Successfully paired" and
// holds, after that, "[guid=<non-empty>]".
std::optional<std::string> paired_guid(std::string_view reply);

// A server that answered and what it listed.
struct Listing {
  AdbServer server;
  std::vector<ServerDevice> devices;
};

// Environment values as UTF-8 text; unset, empty or not UTF-8 is none.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
Environment process_environment();

// The configured endpoint: a server and, for TCP, the address `adb -L`
// listens on; or the configuration error.
struct Endpoint {
  AdbServer server;
  std::optional<std::string> launch_address;
};
inline constexpr std::string_view kBadAddress = "Invalid local ADB server socket address.";
std::expected<Endpoint, std::string_view> configure(const Environment& env);

// The app sandbox: on this platform APP_SANDBOX_CONTAINER_ID decides.
bool sandboxed();
// The first usable adb: ANDROID_HOME, ANDROID_SDK_ROOT, the macOS SDK
// under HOME, PATH, then the two Homebrew places.
std::optional<std::filesystem::path> find_adb();
// Nothing listens: the socket path is missing or the connection refused.
bool absent(const keldaron::client::AdbClientError& error);

class SharedAdb {
 public:
  static std::shared_ptr<SharedAdb> configured(bool sandboxed, const Environment& env = process_environment());

  // The device list with server start: none only when sandboxed and
  // nothing listens.
  boost::asio::awaitable<std::expected<std::optional<Listing>, protocol::RpcError>> devices();

  bool is_sandboxed() const { return sandboxed_; }
  const std::expected<Endpoint, std::string_view>& endpoint() const { return endpoint_; }

 private:
  SharedAdb(std::expected<Endpoint, std::string_view> endpoint, bool sandboxed)
      : endpoint_(std::move(endpoint)), sandboxed_(sandboxed) {}
  boost::asio::awaitable<std::expected<std::optional<Listing>, protocol::RpcError>> start_and_query(
      const Endpoint& endpoint);

  std::expected<Endpoint, std::string_view> endpoint_;
  kernel::Mutex start_lock_;
  bool sandboxed_;
};

}  // namespace tarno::core::android::server
