// The Windows collector's JSON sample: the strict reader never crashes, and
// a sample it reads is written and read back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/core/monitor/sample.hpp"
#include "tarno/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sample = tarno::core::monitor::read_sample(text);
  if (!sample) return 0;
  auto back = tarno::core::monitor::read_sample(tarno::json::write(*sample));
  if (!back || *back != *sample) std::abort();
  return 0;
}
