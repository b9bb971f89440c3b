#pragma once
// Small UTF-8 helpers for names the store checks itself (group names, shortcut
// texts, draft columns).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarno::core::storage::text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view text);

// Decodes the scalar value at `i` of valid UTF-8 and moves `i` past it.
char32_t next_scalar(std::string_view text, std::size_t& i);

// Unicode White_Space.
bool white_space(char32_t c);

// U+0000 to U+001F and U+007F to U+009F.
inline bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view text);

// The text without White_Space at either end (valid UTF-8 expected).
std::string_view trim(std::string_view text);

// Number of scalar values.
std::size_t scalar_count(std::string_view text);

}  // namespace tarno::core::storage::text
