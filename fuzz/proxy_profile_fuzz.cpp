// The ProxyProfile reader takes stored rows and request members. Whatever
// it accepts must write back to text that reads as the same record, and
// validation must not depend on anything but the record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/json/record.hpp"
#include "tarno/protocol/proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarno::protocol::proxy::ProxyProfile;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = tarno::json::read_text<ProxyProfile>(text);
  if (!read) return 0;
  const std::string written = tarno::json::write(*read);
  auto again = tarno::json::read_text<ProxyProfile>(written);
  if (!again || !(*again == *read)) std::abort();
  if (static_cast<bool>(read->validate()) != static_cast<bool>(again->validate())) std::abort();
  return 0;
}
