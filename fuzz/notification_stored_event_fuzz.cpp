// Rows of notifications.sqlite come from a file that another version, a
// crash or a user may have damaged. The reader refuses what is not an event
// without misbehaving, and an event it accepts is written back to a row
// that reads as the same event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/core/notifications/stored_event.hpp"
#include "tarno/json/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view row(reinterpret_cast<const char*>(data), size);
  const auto event = tarno::core::notifications::read_stored_event(row);
  if (!event) return 0;
  const auto again = tarno::core::notifications::read_stored_event(tarno::json::write(*event));
  if (!again || !(*again == *event)) std::abort();
  return 0;
}
