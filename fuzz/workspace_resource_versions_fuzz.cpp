// snapshot.sync reads the counters a client sends back. Whatever reads
// must write back and read as the same counters; the record the daemon
// answers with always carries all seven of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/json/json.hpp"
#include "tarno/protocol/workspace/resource_versions.hpp"

namespace ws = tarno::protocol::workspace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto versions = tarno::json::read_text<ws::ResourceVersions>(input);
  if (!versions) return 0;
  auto again = tarno::json::read_text<ws::ResourceVersions>(tarno::json::write(*versions));
  if (!again || !(*again == *versions)) std::abort();
  const auto written = tarno::json::to_value(ws::ResourceRevision{"i", 1, false, *versions});
  if (written["resources"].size() != 7) std::abort();
  return 0;
}
