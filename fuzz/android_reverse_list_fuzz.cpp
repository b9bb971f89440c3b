// The device's reverse listing: every entry it keeps names a port from 1 to
// 65535 under the host spec asked for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarno/core/tunnels/android_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ta = tarno::core::tunnels::android;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first 0x01 byte separates host spec from listing; without one, the whole input is a
  // listing for tcp:5000.
  const auto split = text.find('\x01');
  const std::string_view host = split == std::string_view::npos ? std::string_view("tcp:5000") : text.substr(0, split);
  const std::string_view listing = split == std::string_view::npos ? text : text.substr(split + 1);
  if (auto entries = ta::reverse_entries(listing, host)) {
    for (const auto& entry : *entries) {
      // Zero is tested separately, because a port and a reparsed spec that were both zero would
      // compare equal.
      if (entry.port == 0 || ta::device_port(entry.device_spec) != entry.port) __builtin_trap();
      // A kept spec must occur verbatim in the listing.
      if (listing.find(entry.device_spec) == std::string_view::npos) __builtin_trap();
    }
  } else if (entries.error() != ta::kInvalidReversePort) {
    __builtin_trap();
  }
  return 0;
}
