// The frame decoder takes every byte a wire.sock peer sends, in whatever
// pieces the socket delivers them. Whatever the bytes and however they are
// cut, the decoder must hand out the same frames, stop at the same error,
// keep the same bytes buffered, and every frame it hands out must encode
// back to the very bytes it came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarno/wire/frame.hpp"

namespace wire = tarno::wire;

namespace {

struct Run {
  std::vector<wire::OwnedFrame> frames;
  std::optional<std::string> error;
  std::size_t buffered = 0;
  std::size_t unfed = 0;
};

void check(bool ok) {
  if (!ok) std::abort();
}

// Takes out every frame now complete; false once an error ended the run.
bool drain(wire::FrameDecoder& decoder, Run& run) {
  for (;;) {
    auto next = decoder.next();
    if (!next) {
      run.error = next.error().message;
      return false;
    }
    if (!*next) return true;
    const wire::Frame& f = **next;
    check(static_cast<unsigned>(f.kind) >= 1 && static_cast<unsigned>(f.kind) <= 10);
    check(static_cast<unsigned>(f.lane) <= 2);
    check(f.payload.size() <= wire::kMaxPayload);
    run.frames.emplace_back(f);
  }
}

Run whole(std::span<const std::uint8_t> input) {
  Run run;
  wire::FrameDecoder decoder;
  decoder.feed(input);
  drain(decoder, run);
  run.buffered = decoder.buffered();
  return run;
}

// Pieces of pseudo-random sizes from `seed`, written alternately through
// feed() and through prepare()/commit().
Run pieces(std::span<const std::uint8_t> input, std::uint32_t seed) {
  Run run;
  wire::FrameDecoder decoder;
  std::size_t at = 0;
  bool go_on = true;
  while (go_on && at < input.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t limit = (seed >> 28) < 4 ? 3 : (seed >> 28) < 12 ? 257 : 70000;
    const std::size_t n = std::min<std::size_t>(1 + (seed >> 8) % limit, input.size() - at);
    if (seed & 1) {
      decoder.feed(input.subspan(at, n));
    } else {
      auto room = decoder.prepare(n);
      check(room.size() >= n);
      std::copy_n(input.data() + at, n, room.data());
      decoder.commit(n);
    }
    at += n;
    go_on = drain(decoder, run);
  }
  run.buffered = decoder.buffered();
  run.unfed = input.size() - at;
  return run;
}

bool same(const wire::OwnedFrame& a, const wire::OwnedFrame& b) {
  return a.kind == b.kind && a.lane == b.lane && a.id == b.id && a.payload == b.payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t seed = data[0] | (std::uint32_t{data[1]} << 8);
  const std::span<const std::uint8_t> input(data + 2, size - 2);

  const Run reference = whole(input);
  const Run cut = pieces(input, seed);
  check(cut.frames.size() == reference.frames.size());
  for (std::size_t i = 0; i < cut.frames.size(); ++i) check(same(cut.frames[i], reference.frames[i]));
  check(cut.error == reference.error);
  check(cut.buffered + cut.unfed == reference.buffered);

  std::size_t at = 0;
  for (const wire::OwnedFrame& f : reference.frames) {
    wire::Bytes again;
    check(wire::encode_frame(f.view(), again).has_value());
    check(again.size() == f.payload.size() + wire::kHeaderSize);
    check(std::equal(again.begin(), again.end(), input.begin() + static_cast<std::ptrdiff_t>(at)));
    at += again.size();
  }
  // A length error consumes nothing; a kind or lane error consumes its frame.
  if (reference.error == std::string(wire::kInvalidFrameLength)) {
    check(reference.buffered == input.size() - at);
  }
  if (!reference.error) check(reference.buffered == input.size() - at);
  return 0;
}
