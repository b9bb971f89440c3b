// Workspace operations come from the desktop and from agents; no value may
// crash their reader, and what reads must read again the same from the
// object form a client sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/json/json.hpp"
#include "tarno/protocol/workspace.hpp"

namespace ws = tarno::protocol::workspace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = tarno::json::parse(text);
  if (!value) return 0;
  auto operation = ws::read_operation(*value);
  if (!operation) return 0;
  const auto written = ws::operation_value(*operation);
  auto again = ws::read_operation(written);
  if (!again || again->index() != operation->index() || ws::operation_value(*again) != written) std::abort();
  return 0;
}
