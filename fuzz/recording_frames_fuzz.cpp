// Stored recordings are read back by later builds and may be damaged on
// disk. No bytes may make the chunk or frame decoder misbehave; whatever
// decodes encodes again to frames that decode the same, and a chunk built
// from them holds them all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarno/core/operation_log/frames.hpp"

namespace ol = tarno::core::operation_log;

namespace {

void check_frames(std::string_view raw) {
  auto frames = ol::decode_frames(raw);
  if (!frames) return;
  ol::Chunk chunk;
  for (const ol::Frame& frame : *frames) {
    const std::string encoding = ol::encode_frame(frame);
    std::string_view in = encoding;
    auto again = ol::decode_frame(in);
    if (!again || !in.empty() || !(*again == frame)) std::abort();
    if (!chunk.append_encoded(encoding)) break;
    (void)ol::into_wire(frame);
    (void)ol::wire_estimate(frame);
  }
  auto whole = ol::decode_frames(chunk.raw);
  if (!whole || whole->size() != chunk.frames()) std::abort();
  auto stored = chunk.stored();
  if (!stored) std::abort();
  if (*stored) {
    const ol::StoredChunk& row = **stored;
    auto back = ol::Chunk::decompress(static_cast<std::int64_t>(row.codec), row.raw_bytes, row.payload);
    if (!back || *back != chunk.raw) std::abort();
  }
}

}  // namespace

// The first byte picks the form: even, the bytes are a chunk's raw frames;
// odd, a stored row (codec, a three-byte raw length, the payload).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    check_frames(rest);
    return 0;
  }
  if (rest.size() < 4) return 0;
  const std::int64_t codec = static_cast<unsigned char>(rest[0]) % 3;
  const std::uint64_t raw_bytes =
      (static_cast<std::uint64_t>(static_cast<unsigned char>(rest[1])) << 16 |
       static_cast<std::uint64_t>(static_cast<unsigned char>(rest[2])) << 8 | static_cast<unsigned char>(rest[3])) %
      (ol::kChunkLimit + 2);
  auto raw = ol::Chunk::decompress(codec, raw_bytes, rest.substr(4));
  if (!raw) return 0;
  if (raw->size() != raw_bytes) std::abort();
  check_frames(*raw);
  return 0;
}
