#pragma once
// The device-side text of Android reverse entries: the ports a random
// reverse tries and the "reverse:list-forward" listing.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarno::core::tunnels::android {

inline constexpr std::string_view kInvalidReversePort = "Invalid Android reverse listener port";

// The port of attempt `attempt` (0 to 3) for a random 14-bit offset: always
// within 49152 to 65535.
constexpr std::uint16_t reverse_port(std::uint16_t offset, unsigned attempt) {
  return static_cast<std::uint16_t>((offset + attempt) | 0xC000);
}

// "tcp:", an optional "localhost:", then a decimal port (an optional "+"
// first) from 1 to 65535.
std::optional<std::uint16_t> device_port(std::string_view spec);

struct ReverseEntry {
  std::string device_spec;  // as listed, for killforward
  std::uint16_t port = 0;
};
// The entries of a "reverse:list-forward" text whose host spec is `host`;
// kInvalidReversePort when one of them names no valid port.
std::expected<std::vector<ReverseEntry>, std::string> reverse_entries(std::string_view listing, std::string_view host);

}  // namespace tarno::core::tunnels::android
