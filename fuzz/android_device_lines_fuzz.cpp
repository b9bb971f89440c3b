// The adb server's long device list (one line and a whole reply) and its
// pairing reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarno/core/android/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace server = tarno::core::android::server;
  if (auto device = server::parse_device(text)) {
    if (device->transport_id == 0 || device->id.size() != 64) __builtin_trap();
    (void)server::device_json(*device).dump();
  }
  (void)server::devices_json(server::parse_devices(text));
  if (auto guid = server::paired_guid(text); guid && guid->empty()) __builtin_trap();
  return 0;
}
