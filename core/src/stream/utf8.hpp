#pragma once
// UTF-8 steps shared by the parsers of terminal output, which meet any
// bytes: validation, lossy conversion and walking code points.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarno/platform/utf8.hpp"
#include "tarno/protocol/text.hpp"

namespace tarno::core::stream::utf8 {

inline constexpr char32_t kInvalid = platform::kInvalidCode;

using Step = platform::Utf8Step;

// The code point that starts at `text[i]`.
inline Step decode(std::string_view text, std::size_t i) { return platform::utf8_step(text, i); }

inline bool valid(std::string_view text) { return protocol::text::is_valid_utf8(text); }

inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Every maximal ill-formed subsequence becomes one U+FFFD.
inline std::string lossy(std::string_view text) {
  if (valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const Step s = decode(text, i);
    if (s.code == kInvalid) out += "\xEF\xBF\xBD";
    else out.append(text.substr(i, s.length));
    i += s.length;
  }
  return out;
}

// The C0 and C1 control characters and DEL.
inline bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tarno::core::stream::utf8
