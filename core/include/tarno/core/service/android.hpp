#pragma once
// The Android device service's operations on the core: live clients, saved
// devices and their summaries, attach, the android.* dispatcher, the
// maintenance pass and the clients' end at shut-down.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/android/device.hpp"
#include "tarno/core/android/direct.hpp"
#include "tarno/core/android/server.hpp"
#include "tarno/core/android/state.hpp"
#include "tarno/json/value.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}
namespace tarno::core::terminal {
class Session;
}

namespace tarno::core::service::android {

using core::android::Client;
using core::android::Device;
using protocol::RpcError;
using Result = std::expected<json::Value, RpcError>;
using Scope = std::optional<protocol::Grant>;

// The connected client of a target ("adb:<id>") or bare id.
std::expected<Client, RpcError> android_client(Core& core, std::string_view target);
// The saved record; invalid_input for an id that is no UUID, not_found.
std::expected<Device, RpcError> android_profile(Core& core, std::string_view id);
// id, name, version, address, transport, connected, paired.
json::Value android_summary(Core& core, const Device& device);
// resource_limit once 64 devices are saved.
std::expected<void, RpcError> can_add_android(Core& core);
// Stores the record; for an agent, enrolls its target under `capability`.
std::expected<void, RpcError> persist_android(Core& core, const Device& device, const Scope& scope,
                                              std::string_view capability);
// android.log.save: a Logcat view of a connected device as a log source.
Result save_android_log(Core& core, const json::Value& params);

// The server's listing when one answers, after handing the daemon's direct
// USB connections over to it.
boost::asio::awaitable<std::expected<std::optional<core::android::server::Listing>, RpcError>> preferred_android_server(
    Core& core);
// Ids of the devices held over direct USB (saved as usb).
std::expected<std::vector<std::string>, RpcError> direct_usb_connections(Core& core);
boost::asio::awaitable<std::expected<bool, RpcError>> release_direct_usb(Core& core);

boost::asio::awaitable<Result> attach_android_device(Core& core, std::optional<std::string> existing_id,
                                                     std::string selector, Scope scope,
                                                     std::optional<core::android::Transport> required);
boost::asio::awaitable<Result> use_server_transport(Core& core, core::android::server::AdbServer server, Device device,
                                                    core::android::server::ServerDevice chosen, std::string capability,
                                                    Scope scope);
// The direct path: the daemon key, the USB transport, the handshake
// (40 s, the user's acceptance of the key included).
boost::asio::awaitable<Result> use_direct_usb(Core& core, Device device, core::android::direct::UsbDevice chosen,
                                              std::string capability, Scope scope);
boost::asio::awaitable<Result> remember_android(Core& core, Client client, Device device, std::string capability,
                                                Scope scope);
// The reconnect rule: the first listed device that stands for `device`.
std::optional<std::size_t> match_server_device(const Device& device,
                                               const std::optional<core::android::SocketAddress>& given,
                                               const std::optional<std::string>& effective,
                                               const std::vector<core::android::server::ServerDevice>& listed);

// The android.* dispatcher, for the desktop (no scope) or an agent's grant.
boost::asio::awaitable<Result> android_command_scoped(Core& core, json::Value params, std::string method, Scope scope);
boost::asio::awaitable<Result> android_command(Core& core, json::Value params, std::string method);

// The 5-second pass: in the sandbox, hands direct USB over to a server
// that has started answering. Never waits for the operation lock.
boost::asio::awaitable<void> maintain_android_backend(Core& core);
// An interactive shell on the device of `target` ("adb:<id>") as a new,
// unregistered terminal session (core/android/terminal.hpp); the errors of
// android_client and android_profile first.
boost::asio::awaitable<std::expected<std::shared_ptr<terminal::Session>, RpcError>> open_android_terminal(
    Core& core, std::string target);
// Closes every live client; at shut-down.
boost::asio::awaitable<void> close_android_connections(Core& core);

}  // namespace tarno::core::service::android
