// The frame decoder takes every byte a wire.sock peer sends, in whatever
// pieces the socket delivers them. Whatever the bytes and however they are
// cut, the decoder must hand out the same frames, stop at the same error,
// keep the same bytes buffered, and every frame it hands out must encode
// back to the very bytes it came from. The other way round, frames made from
// the bytes, encoded whole or with their payload written in place, must
// decode to themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarno/platform/bytes.hpp"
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

Run whole_run(tarno::ByteView input) {
  Run run;
  wire::FrameDecoder decoder;
  decoder.feed(input);
  drain(decoder, run);
  run.buffered = decoder.buffered();
  return run;
}

// Pieces of pseudo-random sizes from `seed`, written alternately through
// feed() and through prepare()/commit().
Run pieces(tarno::ByteView input, std::uint32_t seed) {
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

// Frames described by the input: a kind, a lane, an id and a payload
// length (up to past the limit) per 8 bytes, payloads cut from the rest.
std::vector<wire::OwnedFrame> described(tarno::ByteView input) {
  std::vector<wire::OwnedFrame> frames;
  std::size_t at = 0;
  while (input.size() - at >= 8 && frames.size() < 16) {
    const std::uint8_t* d = input.data() + at;
    at += 8;
    const std::size_t length = (std::size_t{d[6]} << 9 | std::size_t{d[7]} << 1) % (wire::kMaxPayload + 3);
    // The rest of the input over and over, or zeros once it is used up.
    // A payload may be 64 KiB from a rest of a few bytes: the part filled
    // is copied behind itself, doubling it, which keeps the period.
    const tarno::ByteView rest = input.subspan(at);
    tarno::Bytes payload(length);
    std::size_t filled = std::min(rest.size(), length);
    std::copy_n(rest.data(), filled, payload.data());
    while (filled != 0 && filled < length) {
      const std::size_t n = std::min(filled, length - filled);
      std::copy_n(payload.data(), n, payload.data() + filled);
      filled += n;
    }
    frames.emplace_back(static_cast<wire::FrameKind>(1 + d[0] % 10), static_cast<wire::Lane>(d[1] % 3),
                        std::uint32_t{d[2]} << 24 | std::uint32_t{d[3]} << 16 | std::uint32_t{d[4]} << 8 | d[5],
                        std::move(payload));
  }
  return frames;
}

void round_trip(tarno::ByteView input) {
  const std::vector<wire::OwnedFrame> frames = described(input);
  // Up to 1 MiB each, kept from input to input with their contents cleared:
  // encode_frame() reserves no more than the frame it appends, so a fresh
  // buffer would be copied at each large frame, and one of that size is
  // mapped and faulted in anew every time.
  static tarno::Bytes whole;
  static tarno::Bytes in_place;
  whole.clear();
  in_place.clear();
  std::vector<const wire::OwnedFrame*> fitting;
  for (const wire::OwnedFrame& f : frames) {
    const bool fits = f.payload.size() <= wire::kMaxPayload;
    const std::size_t before = whole.size();
    check(wire::encode_frame(f.view(), whole).has_value() == fits);
    if (!fits) check(whole.size() == before);
    const std::size_t start = wire::begin_frame(in_place);
    in_place.insert(in_place.end(), f.payload.begin(), f.payload.end());
    check(wire::end_frame(in_place, start, f.kind, f.lane, f.id).has_value() == fits);
    if (!fits) check(in_place.size() == start);
    if (fits) fitting.push_back(&f);
  }
  check(whole == in_place);
  const Run decoded = whole_run(whole);
  check(!decoded.error && decoded.buffered == 0);
  check(decoded.frames.size() == fitting.size());
  for (std::size_t i = 0; i < fitting.size(); ++i) check(same(decoded.frames[i], *fitting[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t seed = data[0] | (std::uint32_t{data[1]} << 8);
  const tarno::ByteView input(data + 2, size - 2);

  const Run reference = whole_run(input);
  const Run cut = pieces(input, seed);
  check(cut.frames.size() == reference.frames.size());
  for (std::size_t i = 0; i < cut.frames.size(); ++i) check(same(cut.frames[i], reference.frames[i]));
  check(cut.error == reference.error);
  check(cut.buffered + cut.unfed == reference.buffered);

  std::size_t at = 0;
  for (const wire::OwnedFrame& f : reference.frames) {
    tarno::Bytes again;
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

  round_trip(input);
  return 0;
}
