#pragma once
// Frames of wire.sock. On the socket, all integers big-endian:
//
//   offset 0  4 bytes  L = payload length + 6 (6 to 65,542)
//          4  1 byte   kind, 1 to 10
//          5  1 byte   lane, 0 to 2
//          6  4 bytes  id (0 only on hello frames)
//         10  L - 6    payload, at most 65,536 bytes
//
// No checksum, version or padding. The codec does no I/O: the decoder is fed
// bytes and hands out frames whose payloads view its own buffer.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tarno/api/declaration.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/wire/error.hpp"

namespace tarno::wire {

// What a frame is. Kinds 9 and 10 are reserved: they decode, and carry no
// meaning.
enum class FrameKind : std::uint8_t {
  hello = 1,
  request = 2,
  response = 3,
  open = 4,
  data = 5,
  credit = 6,
  close = 7,
  cancel = 8,
};

using api::Lane;

inline constexpr std::size_t kMaxPayload = 65536;
inline constexpr std::size_t kHeaderSize = 10;
inline constexpr std::size_t kMaxFrame = kMaxPayload + kHeaderSize;

inline constexpr std::string_view kInvalidFrameLength = "invalid frame length";
inline constexpr std::string_view kUnknownFrameKind = "unknown frame kind";
inline constexpr std::string_view kUnknownFrameLane = "unknown frame lane";

// Kind and lane are written as given, so a peer under test can send any.
struct Frame {
  FrameKind kind = FrameKind::hello;
  Lane lane = Lane::interactive;
  std::uint32_t id = 0;
  ByteView payload;
};

// A frame that holds its payload.
struct OwnedFrame {
  FrameKind kind = FrameKind::hello;
  Lane lane = Lane::interactive;
  std::uint32_t id = 0;
  Bytes payload;

  OwnedFrame() = default;
  OwnedFrame(FrameKind k, Lane l, std::uint32_t i, Bytes p) : kind(k), lane(l), id(i), payload(std::move(p)) {}
  explicit OwnedFrame(const Frame& f)
      : kind(f.kind), lane(f.lane), id(f.id), payload(f.payload.begin(), f.payload.end()) {}
  Frame view() const { return Frame{kind, lane, id, payload}; }
};

// Appends the frame; a payload over 65,536 bytes is "invalid frame length"
// and appends nothing.
std::expected<void, Error> encode_frame(const Frame& frame, Bytes& out);

// For a payload written straight into the send buffer, with no copy:
// begin_frame() leaves room for the header at the end of `out` and returns
// where the frame starts; whatever is appended after it is the payload;
// end_frame() then writes the header. A payload over 65,536 bytes is
// "invalid frame length", and the frame is taken off `out` again.
std::size_t begin_frame(Bytes& out);
std::expected<void, Error> end_frame(Bytes& out, std::size_t start, FrameKind kind, Lane lane, std::uint32_t id);

// The receive side of one connection. Bytes go in by feed(), or by writing
// into prepare() and then commit(); next() takes out whole frames.
//
// The decoder may hold a credential (the hello), so storage it lets go of is
// wiped first: when it grows, when wipe_consumed() is called and when it is
// destroyed.
class FrameDecoder {
 public:
  FrameDecoder() = default;
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  void feed(ByteView bytes);
  // Room for at least `n` more bytes; commit(k) then adds the first k of them.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n);

  // The next frame, nothing while more bytes are needed, or the error that
  // ends the connection. A bad length is refused before anything is
  // consumed; a bad kind or lane after the frame's bytes were. The payload
  // views the decoder's buffer until the next feed() or prepare().
  std::expected<std::optional<Frame>, Error> next();

  // Bytes received and not yet taken out as frames.
  std::size_t buffered() const { return end_ - start_; }

  // Overwrites every byte of storage outside the bytes still buffered,
  // payloads of frames already taken out included.
  void wipe_consumed();

 private:
  void make_room(std::size_t n);

  Bytes buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tarno::wire
