#pragma once
// White space as Unicode's White_Space property has it, for every area that
// trims texts.
#include <string_view>

#include "tarno/text/utf8.hpp"

namespace tarno::text::utf8 {

// The Unicode White_Space property.
inline constexpr bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Without leading and trailing white space; a byte that starts no
// well-formed sequence counts as U+FFFD, which is not white space.
inline std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_scalar(s, next))) break;
    begin = next;
  }
  s.remove_prefix(begin);
  // Scan forward for the end of the last character that is not white space.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (!is_white_space(next_scalar(s, i))) end = i;
  }
  return s.substr(0, end);
}

}  // namespace tarno::text::utf8
