// ZMODEM headers and markers arrive inside terminal output that any remote
// program writes. No input may make the readers misbehave: a header the
// reader accepts is one the writer produces, the detector shows every byte
// that is not a start exactly once, in order, and holds at most a header.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarno/core/zmodem/framing.hpp"

namespace zmodem = tarno::core::zmodem;
using tarno::Bytes;
using tarno::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 32;
  const ByteView bytes(data + 1, size - 1);

  if (const auto type = zmodem::header(bytes)) {
    std::uint8_t decoded[4];
    for (int i = 0; i < 4; ++i) {
      auto digit = [&](std::size_t at) {
        const std::uint8_t c = bytes[at];
        return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      };
      decoded[i] = static_cast<std::uint8_t>(digit(6 + 2 * i) << 4 | digit(7 + 2 * i));
    }
    const Bytes again = zmodem::hex_header(*type, {decoded[0], decoded[1], decoded[2], decoded[3]});
    if (zmodem::header(again) != type) std::abort();
  }

  // Every byte comes out once, in order: shown, held, or as the start.
  for (const bool flush : {false, true}) {
    zmodem::Detector detector;
    Bytes out;
    std::size_t fed_to = 0;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      const auto piece = bytes.subspan(at, std::min(step, bytes.size() - at));
      fed_to = at + piece.size();
      auto fed = detector.feed(piece);
      out.insert(out.end(), fed.display.begin(), fed.display.end());
      if (fed.start) {
        const auto type = zmodem::header(fed.start->bytes);
        if (detector.holding() || !type || *type > zmodem::kZrinit) std::abort();
        out.insert(out.end(), fed.start->bytes.begin(), fed.start->bytes.end());
        break;
      }
      if (flush) {
        const Bytes held = detector.take();
        if (held.size() > zmodem::kHexHeader) std::abort();
        out.insert(out.end(), held.begin(), held.end());
      }
    }
    const Bytes rest = detector.take();
    if (rest.size() > zmodem::kHexHeader) std::abort();
    out.insert(out.end(), rest.begin(), rest.end());
    if (!std::equal(out.begin(), out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(fed_to)) ||
        out.size() != fed_to)
      std::abort();
  }

  Bytes kept;
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    const auto piece = bytes.subspan(i, std::min(step, bytes.size() - i));
    auto got = zmodem::incoming(kept, piece, zmodem::Direction::upload, false);
    if (kept.size() >= zmodem::kHexHeader) std::abort();
    if (got.ended) break;
  }
  Bytes window;
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    const auto piece = bytes.subspan(i, std::min(step, bytes.size() - i));
    const auto out = zmodem::outgoing(window, piece, true);
    if (out.send > piece.size() || window.size() > zmodem::kHexHeader) std::abort();
  }
  return 0;
}
