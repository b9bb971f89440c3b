#include "keldaron/shell/codec.hpp"

#include <algorithm>

namespace keldaron::shell::codec {

using PE = ShellProtocolError;

std::expected<protocol::Bytes, ShellProtocolError> encode_packet(ShellPacketId id, std::span<const std::uint8_t> data,
                                                                 std::size_t max_packet) {
  if (data.size() > kMaxPacketData || max_packet < data.size() + kHeaderSize) {
    const std::size_t limit = std::min(kMaxPacketData, max_packet < kHeaderSize ? 0 : max_packet - kHeaderSize);
    return std::unexpected(PE{PE::PacketTooLarge{limit, data.size()}});
  }
  std::vector<std::uint8_t> out(data.size() + kHeaderSize);
  out[0] = static_cast<std::uint8_t>(id);
  const auto n = static_cast<std::uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(data.begin(), data.end(), out.begin() + kHeaderSize);
  return protocol::Bytes(std::move(out));
}

void ShellDecoder::push(std::span<const std::uint8_t> bytes) {
  // Consumed bytes are dropped before the buffer grows.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<ShellPacket>, ShellProtocolError> ShellDecoder::next_packet() {
  if (buffered() < kHeaderSize) return std::optional<ShellPacket>{};
  const std::uint8_t* head = buffer_.data() + start_;
  if (head[0] > 5) return std::unexpected(PE{PE::UnknownPacketId{head[0]}});
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = length << 8 | head[1 + i];
  if (length > kMaxPacketData) return std::unexpected(PE{PE::PacketTooLarge{kMaxPacketData, length}});
  if (buffered() < kHeaderSize + length) return std::optional<ShellPacket>{};
  ShellPacket packet{static_cast<ShellPacketId>(head[0]), protocol::Bytes::copy(std::span(head + kHeaderSize, length))};
  start_ += kHeaderSize + length;
  return std::optional<ShellPacket>(std::move(packet));
}

std::expected<void, ShellProtocolError> ShellDecoder::finish() {
  const auto left = buffered();
  buffer_.clear();
  buffer_.shrink_to_fit();
  start_ = 0;
  if (left > 0) return std::unexpected(PE{PE::TruncatedFrame{left}});
  return {};
}

}  // namespace keldaron::shell::codec
