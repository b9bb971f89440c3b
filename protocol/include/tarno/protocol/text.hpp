#pragma once
// What the record rules mean by white space, control characters and blank
// texts. Texts are UTF-8 (tarno/text/utf8.hpp); a byte that does not start a
// well-formed sequence counts as U+FFFD.
#include <string_view>

#include "tarno/text/utf8.hpp"
#include "tarno/text/white_space.hpp"

namespace tarno::protocol::text {

// The Unicode White_Space property.
using tarno::text::utf8::is_white_space;
// U+0000 to U+001F and U+007F to U+009F.
using tarno::text::utf8::is_control;

bool is_blank(std::string_view s);
bool has_control_character(std::string_view s);
// Without leading and trailing white space.
std::string_view trim(std::string_view s);

}  // namespace tarno::protocol::text
