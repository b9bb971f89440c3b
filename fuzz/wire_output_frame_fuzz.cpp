// The frames of a control-socket output stream, which the desktop reads
// from the daemon. Whatever the bytes, the decoder takes frames one after
// another until it needs more or refuses one; every frame it takes encodes
// back to the very bytes it came from, and frames made from the input
// decode to themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

// A kind, a cursor and a payload length per 11 bytes of input, payloads cut
// from the input itself.
void round_trip(tarno::ByteView input) {
  struct Made {
    wire::OutputKind kind;
    std::uint64_t cursor;
    tarno::Bytes payload;
  };
  std::vector<Made> made;
  for (std::size_t at = 0; input.size() - at >= 11 && made.size() < 16; at += 11) {
    const std::uint8_t* d = input.data() + at;
    std::uint64_t cursor = 0;
    for (int i = 0; i < 8; ++i) cursor = cursor << 8 | d[1 + i];
    const std::size_t length = (std::size_t{d[9]} << 8 | d[10]) % 70'000;
    tarno::Bytes payload(length);
    for (std::size_t i = 0; i < length; ++i) payload[i] = input[i % input.size()];
    made.push_back({static_cast<wire::OutputKind>(1 + d[0] % 5), cursor, std::move(payload)});
  }
  tarno::Bytes stream;
  for (const Made& m : made) check(wire::encode_output_frame({m.kind, m.cursor, m.payload}, stream).has_value());
  std::size_t at = 0;
  for (const Made& m : made) {
    // Cut one byte short, a frame is not there yet.
    const auto partial = wire::decode_output_frame(tarno::ByteView(stream).subspan(at, m.payload.size() + 12));
    check(partial.has_value() && !*partial);
    auto next = wire::decode_output_frame(tarno::ByteView(stream).subspan(at));
    check(next.has_value() && next->has_value());
    const wire::DecodedOutputFrame& got = **next;
    check(got.frame.kind == m.kind && got.frame.cursor == m.cursor);
    check(std::equal(got.frame.payload.begin(), got.frame.payload.end(), m.payload.begin(), m.payload.end()));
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
