// Copy-return operation ids come from the desktop and from stored records:
// no text may make the parser misbehave, and what it accepts has the shape
// it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/protocol/file_return.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view id(reinterpret_cast<const char*>(data), size);
  const auto parts = tarno::protocol::operation_id_parts(id);
  if (!parts) return 0;
  if (!id.starts_with("return:") || parts->empty() || parts->size() > 2) std::abort();
  std::size_t length = 7 + parts->size() - 1;
  for (const auto part : *parts) {
    if (part.size() != 32 && part.size() != 36 && part.size() != 38) std::abort();
    if (part.find(':') != std::string_view::npos) std::abort();
    length += part.size();
  }
  if (length != id.size()) std::abort();
  return 0;
}
