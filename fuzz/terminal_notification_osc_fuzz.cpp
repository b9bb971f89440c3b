// Notification sequences arrive inside terminal output that any program
// writes. No input may make the parser misbehave, and every call stays
// within its limits: at most 16 signals and one overflow count, texts cut
// to their lengths.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarno/core/notifications/osc_parser.hpp"
#include "tarno/platform/bytes.hpp"

namespace parser = tarno::core::notifications::parser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 128;
  const tarno::ByteView bytes(data + 1, size - 1);
  parser::Parser p;
  auto now = parser::Parser::Clock::time_point{};
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    now += std::chrono::seconds(data[at % size] % 8);
    const auto signals = p.feed(bytes.subspan(at, std::min(step, bytes.size() - at)), now);
    if (signals.size() > parser::kMaxSignalsPerFeed + 1) std::abort();
    for (const auto& s : signals) {
      if (s.summary.size() > 512 * 4 || s.title.size() > 160 * 4) std::abort();
    }
  }
  return 0;
}
