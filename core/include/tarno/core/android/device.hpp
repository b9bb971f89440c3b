#pragma once
// The saved Android devices and wireless pairings, as the store keeps them
// (kinds "android_devices" and "android_pairings", one JSON object per row).
//
// A Device is written with its members in declared order: `guid` and
// `address` always (null when absent), `transport_serial` only when set.
// Reading skips unknown members (a newer version may add some) but refuses
// a member given twice.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/json/record.hpp"

namespace tarno::core::android {

enum class Transport { wireless, usb };

constexpr auto json_enum(json::tag<Transport>) {
  using enum Transport;
  return json::enumeration<Transport>("Transport", {{wireless, "wireless"}, {usb, "usb"}});
}

std::string_view transport_name(Transport transport);

// An IP address and a port, as typed for wireless debugging: IPv4 as
// a.b.c.d:port, IPv6 as [addr]:port. No host names.
struct SocketAddress {
  std::string ip;  // the address in its canonical text, without brackets
  bool v6 = false;
  std::uint16_t port = 0;
  // The standard text form: 10.0.0.2:5555 or [fe80::1]:5555.
  std::string text() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Exactly the text form above (no white space); port 0 is accepted here.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

namespace detail {
std::expected<std::optional<std::string>, std::string> read_address(const json::Value& value);
}

struct Device {
  std::string id;
  std::string name;
  std::string version;
  std::string serial;
  std::optional<std::string> guid;
  std::optional<std::string> transport_serial;
  // The standard text of a socket address.
  std::optional<std::string> address;
  Transport transport = Transport::usb;

  // A fresh record under a new random v4 UUID; version and serial empty.
  static Device create(std::string name, Transport transport);

  friend bool operator==(const Device&, const Device&) = default;

  friend constexpr auto json_record(json::tag<Device>) {
    return json::record<Device>("Device", json::field("id", &Device::id), json::field("name", &Device::name),
                                json::field("version", &Device::version), json::field("serial", &Device::serial),
                                json::field("guid", &Device::guid),
                                json::field("transport_serial", &Device::transport_serial).omit_if_none(),
                                json::field("address", &Device::address).read_with(&detail::read_address),
                                json::field("transport", &Device::transport))
        .ignore_unknown()
        .check_members_on_text();
  }
};

struct PairRecord {
  std::string host;
  std::optional<std::string> shared_host;

  friend bool operator==(const PairRecord&, const PairRecord&) = default;

  friend constexpr auto json_record(json::tag<PairRecord>) {
    return json::record<PairRecord>("PairRecord", json::field("host", &PairRecord::host),
                                    json::field("shared_host", &PairRecord::shared_host).omit_if_none())
        .ignore_unknown()
        .check_members_on_text();
  }
};

inline constexpr std::string_view kDevicesKind = "android_devices";
inline constexpr std::string_view kPairingsKind = "android_pairings";

// Device records from stored text; the reader's error text on failure.
std::expected<Device, std::string> read_device(std::string_view text);
std::expected<PairRecord, std::string> read_pair_record(std::string_view text);

}  // namespace tarno::core::android
