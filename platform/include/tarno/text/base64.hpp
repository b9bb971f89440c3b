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
// The same decoding over the text's own buffer, for texts of megabytes that
// are not needed once decoded: true with `text` holding the bytes, or false
// with its contents unspecified.
bool decode_in_place(std::string& text);
// The same decoding to `out`, which has room for the bytes and may lie at
// text.data() or anywhere before it, as in a text decoded in place a piece
// at a time: the count of bytes written, or nullopt.
std::optional<std::size_t> decode_to(std::string_view text, char* out);
// Whole groups of four symbols with no padding, the pieces of such a text
// before its last: their bytes go to `out` as above. False when the size is
// not a multiple of four or any symbol, '=' among them, is outside the
// alphabet; the bytes written are then unspecified.
bool decode_groups(std::string_view symbols, char* out);

}  // namespace tarno::text::base64

// base64url (RFC 4648 section 5) without padding, for identifiers in URIs
// and cursors. Decoding is as strict: no '=' at all, a length that is not 1
// modulo 4, and zero unused bits in the last symbol.
namespace tarno::text::base64url {

std::string encode(ByteView bytes);
inline std::string encode(std::string_view text) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
std::optional<Bytes> decode(std::string_view text);

}  // namespace tarno::text::base64url
