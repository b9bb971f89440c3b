#pragma once
// The serial ports of the system, as libserialport enumerates them.
//
// Nothing is filtered out. The list is sorted stably: paths beginning
// "/dev/cu." first (the call-out devices of macOS), then all others, each
// group by the bytes of the path, a prefix before the longer path.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarno::serial {

enum class PortKind { usb, pci, bluetooth, unknown };

struct PortInfo {
  std::string port;  // the device path
  PortKind kind = PortKind::unknown;
  // USB descriptors; absent for other ports or when the device has none.
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;
};

// "usb", "pci", "bluetooth" or "unknown".
const char* kind_name(PortKind kind);

// The enumeration order above.
void sort_ports(std::vector<PortInfo>& ports);

// Blocking: asks the library for every port; its error text on failure.
std::expected<std::vector<PortInfo>, std::string> list_ports();

// list_ports on the runtime's blocking pool; "Serial enumeration task
// failed" when the job cannot complete.
boost::asio::awaitable<std::expected<std::vector<PortInfo>, std::string>> available_ports();

}  // namespace tarno::serial
