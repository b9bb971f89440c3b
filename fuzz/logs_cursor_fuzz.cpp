// A followed file's bytes arrive in any chunking. However they are split,
// the cursor cuts the same lines as from one read, keeps its limits (lines
// and the pending line within 16,384 bytes, the anchor within 256), never
// leaves a newline in a line, and its position counts every byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "logs/reader/reader.hpp"
#include "tarno/text/utf8.hpp"

namespace reader = tarno::core::logs::reader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the chunk sizes; the rest is the file.
  unsigned seed = data[0];
  const std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  using Lines = std::vector<std::pair<std::string, bool>>;
  const auto check = [](const reader::Cursor& c, const Lines& lines) {
    if (c.pending.size() > reader::kLineLimit || c.anchor.size() > reader::kAnchorBytes) std::abort();
    for (const auto& [text, truncated] : lines) {
      if (text.size() > reader::kLineLimit || text.find('\n') != std::string::npos) std::abort();
      if (!tarno::text::utf8::valid(text)) std::abort();
    }
  };
  // Large mode keeps every line, so both ways see the same ones.
  reader::Cursor whole(true);
  auto batch = whole.cut(reader::ReadSpan{file, 0, file.size(), nullptr});
  Lines one(batch.lines.begin(), batch.lines.end());
  check(whole, one);

  reader::Cursor chunked(true);
  Lines many;
  std::size_t at = 0;
  while (at < file.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(file.size() - at, 1 + (seed >> 16) % 40);
    auto part = chunked.cut(reader::ReadSpan{file.substr(at, n), at, file.size(), nullptr});
    many.insert(many.end(), part.lines.begin(), part.lines.end());
    at += n;
    if (chunked.position != at) std::abort();
    check(chunked, many);
  }
  if (one != many || whole.pending != chunked.pending || whole.anchor != chunked.anchor) std::abort();
  return 0;
}
