#pragma once
// The errors of the Android device service and the small checks every part
// of it shares: targets, typed addresses, package names, the daemon key's
// account. None of them waits on anything.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "tarno/core/android/device.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::android {

using protocol::RpcError;

// android_failed with the error's own text (any ADB library error).
template <class E>
RpcError adb_error(const E& error) {
  return RpcError("android_failed", error.message());
}
RpcError adb_error_text(std::string text);
// android_disconnected: the server does not list the device as online.
RpcError adb_offline();
RpcError pair_failed();
RpcError timed_out();
RpcError invalid(std::string message);
// android_disconnected "Connect this Android device in Devices."
RpcError not_connected();
RpcError stopping();

// At least 4 bytes beginning "adb:" ("adb:" alone included).
bool is_target(std::string_view target);
// The device id of a target, or the text itself when it is no target.
std::string_view device_id(std::string_view target);

// A typed wireless-debugging address: trimmed, IPv4 a.b.c.d:port or
// [IPv6]:port, port not 0, neither unspecified nor multicast.
std::expected<SocketAddress, RpcError> endpoint(std::string_view text);

// 1 to 255 bytes of non-empty "."-separated pieces of ASCII letters,
// digits and "_"; else invalid_input "Invalid Android package name.".
std::expected<void, RpcError> validate_package(std::string_view name);

// "adb:" and the SHA-256 (hex) of the data directory path's text.
std::string keychain_account(std::string_view id);

// The saved-device limit.
inline constexpr std::size_t kMaxDevices = 64;

}  // namespace tarno::core::android
