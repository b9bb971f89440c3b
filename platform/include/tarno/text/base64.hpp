#pragma once
// Standard Base64 (RFC 4648 alphabet, with padding) for byte payloads in
// JSON. Decoding is strict: the length is a multiple of four, padding only
// at the end, and the unused bits of the last symbol are zero, so that every
// byte string has exactly one accepted text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/platform/bytes.hpp"

namespace tarno::text::base64 {

std::string encode(ByteView bytes);
inline std::string encode(std::string_view text) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// Nullopt for any text that is not the canonical encoding of some bytes.
std::optional<Bytes> decode(std::string_view text);

}  // namespace tarno::text::base64
