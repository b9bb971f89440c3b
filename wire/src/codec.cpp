/*
 * Big-endian packing and unpacking of the method id and the credit, done with shifts so that the
 * host's byte order plays no part.
 */
#include "tarno/wire/codec.hpp"

namespace tarno::wire {

std::optional<MethodPayload> split_method(ByteView payload) {
  if (payload.size() < 2) return std::nullopt;
  // The record views `payload` without a copy, so it must not outlive those bytes.
  return MethodPayload{static_cast<std::uint16_t>((payload[0] << 8) | payload[1]), payload.subspan(2)};
}

void append_method(std::uint16_t method, Bytes& out) {
  out.push_back(static_cast<std::uint8_t>(method >> 8));
  out.push_back(static_cast<std::uint8_t>(method));
}

std::array<std::uint8_t, 4> credit_payload(std::uint32_t credit) {
  return {static_cast<std::uint8_t>(credit >> 24), static_cast<std::uint8_t>(credit >> 16),
          static_cast<std::uint8_t>(credit >> 8), static_cast<std::uint8_t>(credit)};
}

std::optional<std::uint32_t> read_credit(ByteView payload) {
  if (payload.size() != 4) return std::nullopt;
  // Widened first, so the shift by 24 works on unsigned values instead of a promoted signed int.
  return (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) | (std::uint32_t{payload[2]} << 8) |
         std::uint32_t{payload[3]};
}

}  // namespace tarno::wire
