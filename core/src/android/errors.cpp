#include "tarno/core/android/errors.hpp"

#include <arpa/inet.h>

#include "tarno/core/permissions.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::android {

RpcError adb_error_text(std::string text) { return RpcError("android_failed", std::move(text)); }

RpcError adb_offline() {
  return RpcError("android_disconnected",
                  "The shared ADB server does not see this device as online. Check Android debugging authorization "
                  "or Wi-Fi pairing.");
}

RpcError pair_failed() {
  return RpcError("android_pair_failed", "Pairing failed. Check the pairing address and the current code on Android.");
}

RpcError timed_out() { return RpcError("android_timeout", "Android device did not respond in time."); }

RpcError invalid(std::string message) { return RpcError("invalid_input", std::move(message)); }

RpcError not_connected() { return RpcError("android_disconnected", "Connect this Android device in Devices."); }

RpcError stopping() { return RpcError("service_stopping", "Tarno is shutting down."); }

bool is_target(std::string_view target) { return target.size() >= 4 && target.starts_with("adb:"); }

std::string_view device_id(std::string_view target) { return is_target(target) ? target.substr(4) : target; }

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::expected<SocketAddress, RpcError> endpoint(std::string_view text) {
  const auto refuse = [] { return std::unexpected(invalid("Enter the Android device IP address and port.")); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  auto parsed = parse_socket_address(text);
  if (!parsed || parsed->port == 0) return refuse();
  if (parsed->v6) {
    in6_addr a{};
    inet_pton(AF_INET6, parsed->ip.c_str(), &a);
    bool zero = true;
    for (auto b : a.s6_addr) zero = zero && b == 0;
    if (zero || a.s6_addr[0] == 0xFF) return refuse();
  } else {
    in_addr a{};
    inet_pton(AF_INET, parsed->ip.c_str(), &a);
    const std::uint32_t host = ntohl(a.s_addr);
    if (host == 0 || (host >> 28) == 0xE) return refuse();
  }
  return *parsed;
}

std::string keychain_account(std::string_view id) { return "adb:" + permissions::hash_token(text::utf8::lossy(id)); }

}  // namespace tarno::core::android
