/*
 * Encodes and decodes the frames of the output stream, with multi-byte integers going through
 * put_be() and read_be(). encode_output_frame() gets its header from encode_output_header(), so
 * both refuse the same sizes. Decoding keeps no state: the caller passes the buffer from its first
 * unread byte and skips `size` bytes after each frame.
 */
#include "tarno/wire/output_frame.hpp"

#include "tarno/wire/frame.hpp"

namespace tarno::wire {

namespace {

void put_be(std::uint8_t* p, std::uint64_t v, int bytes) {
  // Highest byte first: for 4 bytes the shifts are 24, 16, 8 and 0.
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}

std::uint64_t read_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::expected<void, Error> encode_output_header(OutputKind kind, std::uint64_t cursor, std::size_t payload_size,
                                                std::uint8_t (&header)[kOutputHeaderSize]) {
  // At most 0xFFFFFFF6, so the sum with 9 below still fits in four bytes.
  if (payload_size > kMaxOutputPayload) return std::unexpected(invalid(kInvalidFrameLength));
  put_be(header, payload_size + 9, 4);
  header[4] = static_cast<std::uint8_t>(kind);
  put_be(header + 5, cursor, 8);
  return {};
}

std::expected<void, Error> encode_output_frame(const OutputFrame& frame, Bytes& out) {
  const std::size_t n = frame.payload.size();
  std::uint8_t header[kOutputHeaderSize];
  if (auto encoded = encode_output_header(frame.kind, frame.cursor, n, header); !encoded) return encoded;
  out.reserve(out.size() + kOutputHeaderSize + n);
  out.insert(out.end(), header, header + kOutputHeaderSize);
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return {};
}

std::expected<std::optional<DecodedOutputFrame>, Error> decode_output_frame(ByteView bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const std::uint64_t length = read_be(bytes.data(), 4);
  if (length < 9) return std::unexpected(invalid(kInvalidFrameLength));
  // Past this check the kind, the cursor and the payload are all inside `bytes`. An unknown kind
  // is therefore reported once its whole frame has arrived.
  if (bytes.size() - 4 < length) return std::nullopt;
  const std::uint8_t kind = bytes[4];
  if (kind < 1 || kind > 5) return std::unexpected(invalid(kUnknownFrameKind));
  const std::size_t size = static_cast<std::size_t>(length) + 4;
  // With L = 11, `size` is 15 and the payload is the 2 bytes from offset 13.
  return DecodedOutputFrame{{static_cast<OutputKind>(kind), read_be(bytes.data() + 5, 8),
                             bytes.subspan(kOutputHeaderSize, size - kOutputHeaderSize)},
                            size};
}

}  // namespace tarno::wire
