#pragma once
// Direct USB, used only in the sandbox while no adb server answers: the
// ADB-capable USB devices, the id that names one by where it is plugged
// in ("vvvv:pppp:bus:address", hex ids, decimal place), and the daemon's
// own RSA key (comment "tarno@mac") in the credential store under the
// data directory's account, made once and read again on every attach.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "keldaron/auth/credential.hpp"
#include "keldaron/transport/transport.hpp"
#include "tarno/json/value.hpp"
#include "tarno/platform/secret_buffer.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::android::direct {

inline constexpr std::string_view kKeyComment = "tarno@mac";

struct UsbDevice {
  std::string name;  // manufacturer and product, or "Unknown USB ADB device"
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
};

std::string usb_id(const UsbDevice& device);
// [{"id", "name", "transport": "usb"}, ...] in discovery order.
json::Value devices_json(const std::vector<UsbDevice>& devices);

// Enumerates the bus again on every call (on the blocking pool).
boost::asio::awaitable<std::expected<std::vector<UsbDevice>, protocol::RpcError>> discover();
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> devices();

// The stored PEM of `account`, none when there is no item.
boost::asio::awaitable<std::expected<std::optional<platform::SecretBuffer>, protocol::RpcError>> load_usb_private_key(
    std::string account);
// The key of `account`: read, or generated and stored when there is none.
// A stored key that does not read is kept and refused (android_failed).
boost::asio::awaitable<std::expected<keldaron::auth::RsaAdbCredential, protocol::RpcError>> daemon_key(
    std::string account);

// Opens the USB transport of the device (queue 16, 30 s reads and writes,
// 5 s close).
boost::asio::awaitable<std::expected<std::unique_ptr<keldaron::transport::AdbTransport>, protocol::RpcError>> open(
    UsbDevice device);

}  // namespace tarno::core::android::direct
