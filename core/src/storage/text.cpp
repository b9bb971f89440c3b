/*
 * Validates, decodes, trims and counts UTF-8 text by hand, byte by byte. Text of unknown origin
 * has to pass valid_utf8 first, because next_scalar does not check what it decodes, and
 * has_control and trim walk the text with it. None of the functions keeps state; a position moves
 * through the index that next_scalar advances.
 */
#include "text.hpp"

namespace tarno::core::storage::text {

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Only the second byte has a range that depends on the lead byte: ED A0 80 would be the
    // surrogate U+D800, so after ED the second byte may not pass 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

char32_t next_scalar(std::string_view text, std::size_t& i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // The mask keeps the payload bits of the lead byte: for E2 82 AC it is 0xFF >> 4 = 0x0F, giving
  // 2, then 0x82, then 0x20AC.
  char32_t value = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
    value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return value;
}

bool white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (control(next_scalar(text, i))) return true;
  return false;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!white_space(next_scalar(text, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  // The end moves only past characters that are not white space, so inner spaces stay.
  for (std::size_t i = begin; i < text.size();) {
    if (!white_space(next_scalar(text, i))) end = i;
  }
  return text.substr(begin, end - begin);
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace tarno::core::storage::text
