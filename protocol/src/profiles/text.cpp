/*
 * Text checks that work on decoded characters, not on single bytes.
 */
#include "tarno/protocol/text.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::protocol::text {

bool is_blank(std::string_view s) { return trim(s).empty(); }

bool has_control_character(std::string_view s) {
  // No step here, because next_scalar() moves i past the character it returns.
  for (std::size_t i = 0; i < s.size();) {
    if (is_control(tarno::text::utf8::next_scalar(s, i))) return true;
  }
  return false;
}

std::string_view trim(std::string_view s) { return tarno::text::utf8::trim_white_space(s); }

}  // namespace tarno::protocol::text
