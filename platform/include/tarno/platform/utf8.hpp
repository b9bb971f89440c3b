#pragma once
#include <cstddef>
#include <string_view>

namespace tarno::platform {

inline constexpr char32_t kInvalidCode = 0xFFFFFFFF;

struct Utf8Step {
  char32_t code = kInvalidCode;  // kInvalidCode for an ill-formed sequence
  std::size_t length = 1;        // bytes taken: the sequence, or its maximal ill-formed prefix
};

// The code point that starts at `text[i]`, as Unicode defines well-formed
// UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF). An
// ill-formed sequence takes its maximal ill-formed prefix, the part that one
// U+FFFD replaces. The one decoder of the program: the validator below, the
// JSON writer and the terminal parsers all step with it.
inline Utf8Step utf8_step(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  char32_t code;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kInvalidCode, 1};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= text.size()) return {kInvalidCode, k};
    const unsigned char b = at(i + k);
    if (b < lo || b > hi) return {kInvalidCode, k};
    lo = 0x80;
    hi = 0xBF;
    code = (code << 6) | (b & 0x3F);
  }
  return {code, k};
}

// Well-formed UTF-8 throughout. The secret store checks with it, and the
// layers above reach it through their text rules.
inline bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(text, i);
    if (step.code == kInvalidCode) return false;
    i += step.length;
  }
  return true;
}

}  // namespace tarno::platform
