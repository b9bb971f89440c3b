// Creation receipts are read back from the store, whose rows any older or
// newer build, or a restored backup, may have written. Whatever the text,
// the reader either refuses it or gives a receipt that writes back to a text
// it reads again as the same receipt.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/core/remote_sessions/create_request.hpp"
#include "tarno/json/json.hpp"

namespace mux = tarno::core::service::remote_sessions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = tarno::json::read_text<mux::CreateRequest>(text);
  if (!read) return 0;
  const std::string written = tarno::json::write(*read);
  auto again = tarno::json::read_text<mux::CreateRequest>(written);
  if (!again || !(*again == *read)) std::abort();
  return 0;
}
