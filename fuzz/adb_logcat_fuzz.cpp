// One line of logcat -v threadtime output.
#include "keldaron/logcat/logcat.hpp"

#include <cstdlib>

// Checks that the raw line is kept whole, that a line without a timestamp becomes entirely its
// message, and that a present tag has text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace keldaron::logcat;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto e = parse_threadtime(line);
  if (e.raw != line) std::abort();
  if (!e.timestamp && (e.message != line || e.priority != LogPriority::Unknown || e.tag || e.pid)) std::abort();
  if (e.tag && e.tag->empty()) std::abort();
  return 0;
}
