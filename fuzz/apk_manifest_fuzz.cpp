// The APK manifest reader: the first byte chooses between ZIP archive bytes
// (libzip, then the walk) and the compiled XML walk itself; the pool reader
// also takes the bytes as a pool chunk with a header size from the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tarno/core/android/apk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace apk = tarno::core::android::apk;
  if (size < 3) return 0;
  const std::span<const std::uint8_t> rest(data + 3, size - 3);
  // A pool string is at most 255 UTF-8 bytes or 255 UTF-16 units; an empty
  // one may come back (the callers check the package rule).
  const auto check = [](const auto& got) {
    if (got && got->size() > 255 * 3) __builtin_trap();
  };
  if (data[0] & 1)
    check(apk::archive_package_name(rest));
  else
    check(apk::manifest_package(rest));
  const std::size_t header = data[1] | (static_cast<std::size_t>(data[2] & 0x0F) << 8);
  for (std::uint32_t i = 0; i < 4; ++i)
    if (auto s = apk::pool_string(rest, header, i); s && s->size() > 255 * 3) __builtin_trap();
  return 0;
}
