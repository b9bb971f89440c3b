#pragma once
// The Shell v2 framing: a packet is an id byte, a little-endian u32 data
// length and the data. The decoder takes stream chunks in any cut and hands
// out whole packets; a bad header fails as soon as its five bytes are in.
#include "keldaron/protocol/bytes.hpp"
#include "keldaron/shell/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace keldaron::shell::codec {

enum class ShellPacketId : std::uint8_t { Stdin = 0, Stdout = 1, Stderr = 2, Exit = 3, CloseStdin = 4, WindowSize = 5 };

inline constexpr std::size_t kHeaderSize = 5;
// The largest ADB payload (1 MiB) less the header.
inline constexpr std::size_t kMaxPacketData = 0xFFFFB;

struct ShellPacket {
  ShellPacketId id;
  protocol::Bytes data;
};

// The whole packet; refused when the data does not fit `max_packet`.
std::expected<protocol::Bytes, ShellProtocolError> encode_packet(ShellPacketId id, std::span<const std::uint8_t> data,
                                                                 std::size_t max_packet);

class ShellDecoder {
 public:
  void push(std::span<const std::uint8_t> bytes);
  // The next whole packet; none while more bytes are needed.
  std::expected<std::optional<ShellPacket>, ShellProtocolError> next_packet();
  // At the end of the stream: bytes that never formed a packet fail.
  std::expected<void, ShellProtocolError> finish();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
};

}  // namespace keldaron::shell::codec
