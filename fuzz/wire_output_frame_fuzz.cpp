// The frames of a control-socket output stream, which the desktop reads
// from the daemon. Whatever the bytes, the decoder takes frames one after
// another until it needs more or refuses one; every frame it takes encodes
// back to the very bytes it came from, and frames made from the input
// decode to themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tarno/platform/bytes.hpp"
#include "tarno/wire/output_frame.hpp"

namespace wire = tarno::wire;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void decode_all(tarno::ByteView input) {
  std::size_t at = 0;
  for (;;) {
    auto next = wire::decode_output_frame(input.subspan(at));
    if (!next || !*next) return;
    const wire::DecodedOutputFrame& got = **next;
    const auto kind = static_cast<unsigned>(got.frame.kind);
    check(kind >= 1 && kind <= 5);
    check(got.size == got.frame.payload.size() + wire::kOutputHeaderSize);
    check(got.size <= input.size() - at);
    tarno::Bytes again;
    check(wire::encode_output_frame(got.frame, again).has_value());
    check(std::equal(again.begin(), again.end(), input.begin() + static_cast<std::ptrdiff_t>(at)));
    at += got.size;
  }
}

// A kind, a cursor and a payload length per 11 bytes of input, each payload
// the first bytes of the input repeated over and over. One buffer as long as
// the longest holds them all, filled by copies that double what it has: a
// byte at a time, with the fuzzer's comparisons on each, sixteen payloads of
// 65,535 bytes took 30 ms.
void round_trip(tarno::ByteView input) {
  struct Made {
    wire::OutputKind kind;
    std::uint64_t cursor;
    std::size_t length;
  };
  std::vector<Made> made;
  std::size_t longest = 0, total = 0;
  for (std::size_t at = 0; input.size() - at >= 11 && made.size() < 16; at += 11) {
    const std::uint8_t* d = input.data() + at;
    std::uint64_t cursor = 0;
    for (int i = 0; i < 8; ++i) cursor = cursor << 8 | d[1 + i];
    const std::size_t length = (std::size_t{d[9]} << 8 | d[10]) % 70'000;
    made.push_back({static_cast<wire::OutputKind>(1 + d[0] % 5), cursor, length});
    longest = std::max(longest, length);
    total += wire::kOutputHeaderSize + length;
  }
  tarno::Bytes repeated(longest);
  if (longest > 0) std::memcpy(repeated.data(), input.data(), std::min(input.size(), longest));
  for (std::size_t have = input.size(); have < longest; have *= 2)
    std::memcpy(repeated.data() + have, repeated.data(), std::min(have, longest - have));
  const auto payload = [&](const Made& m) { return tarno::ByteView(repeated).first(m.length); };
  // Each encoding reserves room for its own frame only, so that a stream
  // grown frame by frame is copied whole for each: after the first, the
  // room for all of them is made at once.
  tarno::Bytes stream;
  for (const Made& m : made) {
    check(wire::encode_output_frame({m.kind, m.cursor, payload(m)}, stream).has_value());
    stream.reserve(total);
  }
  std::size_t at = 0;
  for (const Made& m : made) {
    // Cut one byte short, a frame is not there yet.
    const auto partial = wire::decode_output_frame(tarno::ByteView(stream).subspan(at, m.length + 12));
    check(partial.has_value() && !*partial);
    auto next = wire::decode_output_frame(tarno::ByteView(stream).subspan(at));
    check(next.has_value() && next->has_value());
    const wire::DecodedOutputFrame& got = **next;
    check(got.frame.kind == m.kind && got.frame.cursor == m.cursor);
    check(std::ranges::equal(got.frame.payload, payload(m)));
    at += got.size;
  }
  check(at == stream.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarno::ByteView input(data, size);
  decode_all(input);
  round_trip(input);
  return 0;
}
