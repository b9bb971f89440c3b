// A stored replica row may be anything a damaged or older store holds:
// the reader either refuses it or gives a replica whose written form reads
// back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/core/cloud/replica.hpp"

namespace json = tarno::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto replica = json::read_text<tarno::core::cloud::Replica>(text);
  if (!replica) return 0;
  const std::string written = json::write(*replica);
  auto again = json::read_text<tarno::core::cloud::Replica>(written);
  if (!again || json::write(*again) != written) std::abort();
  (void)replica->observed_head();
  (void)replica->category_headers();
  (void)replica->category_status("synced", false, true, {});
  return 0;
}
