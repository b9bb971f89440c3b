// Forwarding rules come from RPC parameters, agents' arguments, stored rows
// and restored backups: no text may make the reader misbehave, and a rule it
// accepts must read back unchanged from what the writer makes of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/json/record.hpp"
#include "tarno/protocol/forward_rule.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = tarno::json;
  using tarno::protocol::ForwardRule;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rule = json::read_text<ForwardRule>(text);
  if (!rule) return 0;
  auto again = json::read_text<ForwardRule>(json::write(*rule));
  if (!again || !(*again == *rule)) std::abort();
  auto from_value = json::read<ForwardRule>(json::to_value(*rule));
  if (!from_value || !(*from_value == *rule)) std::abort();
  return 0;
}
