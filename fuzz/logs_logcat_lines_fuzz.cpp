// Logcat output is whatever the device writes, split wherever the stream
// splits it: the cutter gives the same lines for any chunking, within the
// line limit, valid UTF-8 and without newlines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "logs/android/logcat.hpp"
#include "tarno/text/utf8.hpp"

namespace logcat = tarno::core::logs::logcat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  unsigned seed = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  using Lines = std::vector<std::pair<std::string, bool>>;
  logcat::LineCutter whole;
  auto all = whole.cut(bytes);
  Lines one(all.begin(), all.end());
  logcat::LineCutter chunked;
  Lines many;
  for (std::size_t at = 0; at < bytes.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + (seed >> 16) % 64);
    auto part = chunked.cut(bytes.substr(at, n));
    many.insert(many.end(), part.begin(), part.end());
    if (chunked.pending() > logcat::kLineLimit) std::abort();
    at += n;
  }
  if (one != many) std::abort();
  for (const auto& [text, truncated] : one)
    if (text.size() > logcat::kLineLimit || text.find('\n') != std::string::npos || !tarno::text::utf8::valid(text))
      std::abort();
  return 0;
}
