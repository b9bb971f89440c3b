// The collector's output split into frames: however the bytes arrive in
// chunks, the frames taken are those of the whole output at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/core/monitor/worker.hpp"

namespace {

std::vector<std::string> frames(const std::vector<std::string_view>& chunks) {
  tarno::core::monitor::worker::FrameBuffer buffer;
  std::vector<std::string> out;
  for (auto chunk : chunks) {
    buffer.append(chunk);
    while (auto frame = buffer.take("@end\n")) out.push_back(std::move(*frame));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the chunk sizes.
  std::uint32_t seed = data[0] * 2654435761u + 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string_view> chunks;
  for (std::size_t at = 0; at < text.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(text.size() - at, 1 + (seed >> 16) % 17);
    chunks.push_back(text.substr(at, n));
    at += n;
  }
  const auto whole = frames({text});
  const auto chunked = frames(chunks);
  if (whole != chunked) std::abort();
  for (const auto& f : whole)
    if (!f.ends_with("@end\n")) std::abort();
  return 0;
}
