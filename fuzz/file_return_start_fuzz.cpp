// The parameters of a copy-return start come from the desktop: no text may
// make the record reader misbehave, and a record it accepts must read back
// unchanged from what the writer makes of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/json/record.hpp"
#include "tarno/protocol/file_return.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = tarno::json;
  using tarno::protocol::FileReturnStart;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto start = json::read_text<FileReturnStart>(text);
  if (!start) return 0;
  auto again = json::read_text<FileReturnStart>(json::write(*start));
  if (!again || !(*again == *start)) std::abort();
  auto from_value = json::read<FileReturnStart>(json::to_value(*start));
  if (!from_value || !(*from_value == *start)) std::abort();
  (void)tarno::protocol::operation_id_parts(start->id);
  return 0;
}
