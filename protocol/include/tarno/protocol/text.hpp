#pragma once
// What the record rules mean by white space, control characters and blank
// texts, and the one UTF-8 validator of the layers above the platform.
// Texts are UTF-8; a byte that does not start a well-formed sequence counts
// as U+FFFD.
#include <cstddef>
#include <string_view>

namespace tarno::protocol::text {

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);
// The scalar value that starts at s[i]; advances i past it (one byte for
// an ill-formed sequence, which reads as U+FFFD).
char32_t next_scalar(std::string_view s, std::size_t& i);

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);
bool is_blank(std::string_view s);
bool has_control_character(std::string_view s);
// Without leading and trailing white space.
std::string_view trim(std::string_view s);

}  // namespace tarno::protocol::text
