#pragma once
// The text encodings the editor round-trips: a file's bytes decoded into
// Unicode text and its encoding, or refused as not editable text; text
// encoded back into the encoding the file had. Pure computation.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::text_content {

enum class TextEncoding : std::uint8_t { Utf8, Utf8Bom, Utf16Le, Utf16Be };

inline constexpr std::array<std::string_view, 4> kLabels = {"UTF-8", "UTF-8 BOM", "UTF-16LE", "UTF-16BE"};

constexpr std::string_view label(TextEncoding encoding) { return kLabels[static_cast<std::size_t>(encoding)]; }

struct Decoded {
  std::string text;  // UTF-8, without the byte-order mark
  TextEncoding encoding = TextEncoding::Utf8;
};

// not_text "The file is too large or binary and cannot be opened in the
// text editor".
protocol::RpcError not_text();

// Refuses PDF and GIF heads, odd or ill-formed UTF-16, ill-formed UTF-8 and
// control characters other than TAB, LF, FF and CR.
std::expected<Decoded, protocol::RpcError> decode(std::string_view bytes);

// The bytes of `text` (valid UTF-8) in `encoding`, its mark included.
std::string encode(TextEncoding encoding, std::string_view text);

}  // namespace tarno::core::text_content
