// The stored Device and PairRecord texts: what reads writes back and reads
// again as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarno/core/android/device.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace android = tarno::core::android;
  if (auto device = android::read_device(text)) {
    auto again = android::read_device(tarno::json::write(*device));
    if (!again || !(*again == *device)) __builtin_trap();
  }
  if (auto pairing = android::read_pair_record(text)) {
    auto again = android::read_pair_record(tarno::json::write(*pairing));
    if (!again || !(*again == *pairing)) __builtin_trap();
  }
  (void)android::parse_socket_address(text);
  return 0;
}
