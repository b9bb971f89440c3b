#pragma once
// The little of ZMODEM the daemon reads itself: hex headers with their
// CRC-16, the start of a transfer in terminal output, and the end of one in
// both directions. The protocol proper is run by the helper programs.
//
// A hex header is 20 bytes: "*", "*", ZDLE, "B", 14 hexadecimal digits
// (frame type, four data bytes, CRC high, CRC low), CR, LF (0x0A or 0x8A).
// A start is a ZRQINIT (the far side sends: a download) or ZRINIT (the far
// side receives: an upload) header followed by XON.
//
// Everything here works on raw bytes, so a marker split across reads of any
// size is found all the same; none of it locks or allocates beyond the
// bytes it is handed and a few held ones.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tarno/platform/bytes.hpp"

namespace tarno::core::zmodem {

inline constexpr std::uint8_t kZdle = 0x18;
inline constexpr std::uint8_t kXon = 0x11;
inline constexpr std::size_t kHexHeader = 20;

inline constexpr std::uint8_t kZrqinit = 0;
inline constexpr std::uint8_t kZrinit = 1;
inline constexpr std::uint8_t kZfin = 8;

// What the terminal's side is asked to do: receive files (the far side
// sends) or send them.
enum class Direction : std::uint8_t { download, upload };

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final xor)
// of the frame type and four data bytes.
std::uint16_t crc16(ByteView five);

// The frame type when `bytes` begins with a valid hex header (at least 20
// bytes, every digit hexadecimal in either case, the CRC right).
std::optional<std::uint8_t> header(ByteView bytes);

// The 20 bytes of a hex header of `type` with `data`, lower-case digits and
// LF as 0x8A, as the helpers write them.
Bytes hex_header(std::uint8_t type, std::array<std::uint8_t, 4> data = {});

// What the far side is sent to stop its transfer: eight CAN bytes for one
// refused before it began; for one that failed, eight backspaces after
// them, which also rub the CANs out of a far shell that reads them as text.
Bytes refusal_abort();
Bytes failure_abort();

struct Start {
  Direction direction = Direction::download;
  // From the first byte of the header on: header, XON and what followed.
  Bytes bytes;
};

struct Fed {
  Bytes display;  // to show now
  std::optional<Start> start;
};

// Finds the start of a transfer in idle terminal output. Holds back at most
// 20 bytes that may begin a start marker and shows everything else at once;
// empty after a start.
class Detector {
 public:
  Fed feed(ByteView bytes);
  bool holding() const { return !held_.empty(); }
  // The held bytes, which the caller then shows; the detector is empty.
  Bytes take();

 private:
  Bytes held_;
};

// The end of a running transfer in the bytes from the far side, kept
// between reads in `kept`. `zfin_sent`: a download whose local receiver
// has written its ZFIN (the far sender's "OO" ends it, and so does output
// that can be neither the trailer nor a repeated header, for a trailer
// that was lost); before that a download has no end to find.
struct Incoming {
  Bytes to_helper;
  bool ended = false;
  Bytes display;              // after the end: terminal output again
  bool trailer_lost = false;  // a download ended without its "OO"
};
Incoming incoming(Bytes& kept, ByteView fresh, Direction direction, bool zfin_sent);

// Scans what the local receiver of a download writes towards the far side,
// with `window` the last bytes written before (at most 20, kept so
// afterwards). `send`: how many bytes of `fresh` may go out; `zfin`: the
// receiver's ZFIN ends within them, and the write is cut right after it.
struct Outgoing {
  std::size_t send = 0;
  bool zfin = false;
};
Outgoing outgoing(Bytes& window, ByteView fresh, bool scan);

}  // namespace tarno::core::zmodem
