// The parameters of monitor.terminate read from text: strict (no unknown or
// repeated member), and a request read is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/json/json.hpp"
#include "tarno/protocol/workspace/monitor_terminate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarno::protocol::workspace::MonitorTerminateRequest;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = tarno::json::read_text<MonitorTerminateRequest>(text);
  if (!request) return 0;
  auto back = tarno::json::read_text<MonitorTerminateRequest>(tarno::json::write(*request));
  if (!back || *back != *request) std::abort();
  return 0;
}
