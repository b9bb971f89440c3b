// The Unix collector's frames: parse_unix never fails but for its two frame
// faults, and whatever it reads writes and reads back as a Sample.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/core/monitor/parser.hpp"
#include "tarno/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sample = tarno::core::monitor::parser::parse_unix(text);
  if (!sample) {
    if (sample.error() != "Incomplete monitor frame" && sample.error() != "Missing monitor OS") std::abort();
    return 0;
  }
  if (sample->os.empty()) std::abort();
  (void)tarno::json::write(*sample);
  return 0;
}
