#pragma once
// Frames of a terminal output stream on the control socket, the one-way
// stream a connection becomes after stream.attach. All integers big-endian:
//
//   offset 0  4 bytes  L = payload length + 9
//          4  1 byte   kind, 1 to 5
//          5  8 bytes  cursor
//         13  L - 9    payload
//
// Kinds: 1 output (cursor just after its bytes), 2 gap (the oldest cursor
// still held), 3 end (SessionInfo JSON), 4 error (RpcError JSON, cursor 0),
// 5 keep-alive. Like the wire.sock frames, this codec does no I/O.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "tarno/platform/bytes.hpp"
#include "tarno/wire/error.hpp"

namespace tarno::wire {

enum class OutputKind : std::uint8_t { output = 1, gap = 2, end = 3, error = 4, keep_alive = 5 };

inline constexpr std::size_t kOutputHeaderSize = 13;
// What a length field can count.
inline constexpr std::size_t kMaxOutputPayload = 0xFFFF'FFFFu - 9;

struct OutputFrame {
  OutputKind kind = OutputKind::output;
  std::uint64_t cursor = 0;
  ByteView payload;
};

// Appends the frame; a payload the length cannot count is "invalid frame
// length" and appends nothing.
std::expected<void, Error> encode_output_frame(const OutputFrame& frame, Bytes& out);
// The header alone, for a payload of `payload_size` bytes that the caller
// puts right behind it; the same refusal, with `header` left as it was.
std::expected<void, Error> encode_output_header(OutputKind kind, std::uint64_t cursor, std::size_t payload_size,
                                                std::uint8_t (&header)[kOutputHeaderSize]);

// A frame read from the start of a buffer, and how many bytes it took.
struct DecodedOutputFrame {
  OutputFrame frame;  // its payload views the buffer
  std::size_t size = 0;
};

// The frame at the start of `bytes`, nothing while more bytes are needed,
// "invalid frame length" for L < 9 and "unknown frame kind" outside 1 to 5.
std::expected<std::optional<DecodedOutputFrame>, Error> decode_output_frame(ByteView bytes);

}  // namespace tarno::wire
