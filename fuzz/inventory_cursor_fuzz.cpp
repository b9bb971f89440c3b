// Inventory cursors come back from agents: no text may make the decoder
// misbehave, and a cursor it accepts encodes to a text that decodes to the
// same cursor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/core/mcp_inventory/paging.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace inventory = tarno::core::mcp_inventory;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cursor = inventory::decode_cursor(text);
  if (!cursor) {
    if (cursor.error().code != "invalid_input") std::abort();
    return 0;
  }
  if (text.size() > inventory::kCursorBytes) std::abort();
  auto again = inventory::decode_cursor(inventory::encode_cursor(*cursor));
  if (!again || again->filters != cursor->filters || again->inventory_revision != cursor->inventory_revision ||
      again->after != cursor->after)
    std::abort();
  return 0;
}
