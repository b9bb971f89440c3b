#pragma once
// Serial connection profiles and the description of an attached port.
//
// SerialProfile is a saved serial console: a display name, an optional
// terminal group shared with SSH hosts, the device path and the line
// settings the device is opened with. Stored under kind `serial_profiles`
// as its compact JSON: all nine members, always, in declared order.
//
// Reading: an object whose missing members take the defaults below and
// whose unknown members are refused (the error names the nine keys), or an
// array of up to nine values by position. Reading never validates; the
// save, the restore and the open call validate().
//
// SerialPortInfo is written only: one port as enumeration found it, the
// USB members null for anything that is not USB.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tarno/json/enumeration.hpp"
#include "tarno/json/record.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::protocol::serial {

enum class SerialParity { none, odd, even };

constexpr auto json_enum(json::tag<SerialParity>) {
  using enum SerialParity;
  return json::enumeration<SerialParity>("SerialParity", {{none, "none"}, {odd, "odd"}, {even, "even"}});
}

enum class SerialFlowControl { none, software, hardware };

constexpr auto json_enum(json::tag<SerialFlowControl>) {
  using enum SerialFlowControl;
  return json::enumeration<SerialFlowControl>("SerialFlowControl",
                                              {{none, "none"}, {software, "software"}, {hardware, "hardware"}});
}

inline constexpr std::size_t kMaxSerialIdBytes = 128;
inline constexpr std::size_t kMaxSerialNameBytes = 256;
inline constexpr std::size_t kMaxSerialGroupBytes = 256;
inline constexpr std::size_t kMaxSerialPortBytes = 1024;
inline constexpr std::uint32_t kMinBaudRate = 1;
inline constexpr std::uint32_t kMaxBaudRate = 4'000'000;

struct SerialProfile {
  std::string id;
  std::string name;
  std::string group;
  std::string port;
  std::uint32_t baud_rate = 115200;
  std::uint8_t data_bits = 8;
  SerialParity parity = SerialParity::none;
  std::uint8_t stop_bits = 1;
  SerialFlowControl flow_control = SerialFlowControl::none;

  // invalid_input "Invalid serial connection name, device, or communication
  // settings" for the first limit broken, whichever it is.
  std::expected<void, RpcError> validate() const;

  friend constexpr auto json_record(json::tag<SerialProfile>) {
    using S = SerialProfile;
    return json::record<S>("SerialProfile", json::field("id", &S::id).or_default(),
                           json::field("name", &S::name).or_default(), json::field("group", &S::group).or_default(),
                           json::field("port", &S::port).or_default(),
                           json::field("baud_rate", &S::baud_rate).or_default([] { return S{}.baud_rate; }),
                           json::field("data_bits", &S::data_bits).or_default([] { return S{}.data_bits; }),
                           json::field("parity", &S::parity).or_default(),
                           json::field("stop_bits", &S::stop_bits).or_default([] { return S{}.stop_bits; }),
                           json::field("flow_control", &S::flow_control).or_default());
  }
};

struct SerialPortInfo {
  std::string port;
  std::string kind;  // "usb", "pci", "bluetooth" or "unknown"
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;

  friend constexpr auto json_record(json::tag<SerialPortInfo>) {
    using P = SerialPortInfo;
    return json::record<P>("SerialPortInfo", json::field("port", &P::port), json::field("kind", &P::kind),
                           json::field("manufacturer", &P::manufacturer), json::field("product", &P::product),
                           json::field("serial_number", &P::serial_number), json::field("vid", &P::vid),
                           json::field("pid", &P::pid));
  }
};

// Whom the profile schema describes: arguments leave every member optional,
// results name all nine as required.
enum class SchemaUse { input, output };

// The root JSON Schema of SerialProfile for agents, with the definitions
// SerialParity and SerialFlowControl. It states no validation limits.
json::Value serial_profile_schema(SchemaUse use);

}  // namespace tarno::protocol::serial
