#include "tarno/core/android/device.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "tarno/platform/random.hpp"

namespace tarno::core::android {

std::string_view transport_name(Transport transport) { return transport == Transport::usb ? "usb" : "wireless"; }

std::string SocketAddress::text() const {
  if (v6) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  SocketAddress out;
  out.port = static_cast<std::uint16_t>(port);
  char buffer[INET6_ADDRSTRLEN] = {};
  if (host.starts_with('[')) {
    if (host.size() < 3 || !host.ends_with(']')) return std::nullopt;
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr a6{};
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return std::nullopt;
    inet_ntop(AF_INET6, &a6, buffer, sizeof buffer);
    out.v6 = true;
  } else {
    const std::string inner(host);
    in_addr a4{};
    // inet_pton takes only the four-part dotted decimal form.
    if (inet_pton(AF_INET, inner.c_str(), &a4) != 1) return std::nullopt;
    inet_ntop(AF_INET, &a4, buffer, sizeof buffer);
  }
  out.ip = buffer;
  return out;
}

namespace detail {

std::expected<std::optional<std::string>, std::string> read_address(const json::Value& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return std::unexpected(std::string("invalid type: expected socket address"));
  const auto parsed = parse_socket_address(value.get_ref<const std::string&>());
  if (!parsed) return std::unexpected(std::string("invalid socket address syntax"));
  return std::optional<std::string>(parsed->text());
}

}  // namespace detail

Device Device::create(std::string name, Transport transport) {
  Device device;
  device.id = platform::uuid_v4_string();
  device.name = std::move(name);
  device.transport = transport;
  return device;
}

std::expected<Device, std::string> read_device(std::string_view text) { return json::read_text<Device>(text); }

std::expected<PairRecord, std::string> read_pair_record(std::string_view text) {
  return json::read_text<PairRecord>(text);
}

}  // namespace tarno::core::android
