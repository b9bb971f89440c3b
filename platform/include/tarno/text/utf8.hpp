#pragma once
// UTF-8 for every area: the one decoder (well-formed as Unicode defines it:
// no overlong forms, no surrogates, nothing above U+10FFFF), validation,
// lossy conversion, encoding and walking code points. Every parser of text
// that comes from outside steps through it with these.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tarno::text::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Step {
  char32_t code = kInvalid;  // kInvalid for an ill-formed sequence
  std::size_t length = 1;    // bytes taken: the sequence, or its maximal ill-formed prefix
};

// The code point that starts at `text[i]`. An ill-formed sequence takes its
// maximal ill-formed prefix, the part that one U+FFFD replaces.
inline Step decode(std::string_view text, std::size_t i) {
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
    return {kInvalid, 1};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= text.size()) return {kInvalid, k};
    const unsigned char b = at(i + k);
    if (b < lo || b > hi) return {kInvalid, k};
    lo = 0x80;
    hi = 0xBF;
    code = (code << 6) | (b & 0x3F);
  }
  return {code, k};
}

// The length of the longest well-formed prefix: where the first ill-formed
// sequence starts, or the whole length when there is none.
inline std::size_t valid_up_to(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Runs of ASCII, most of any terminal's output and of a draft, go
    // thirty-two bytes at a time, then eight.
    while (i + 32 <= text.size()) {
      std::uint64_t words[4];
      std::memcpy(words, text.data() + i, 32);
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) != 0) break;
      i += 32;
    }
    if (i == text.size()) break;
    if (std::uint64_t word; i + 8 <= text.size()) {
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step step = decode(text, i);
    if (step.code == kInvalid) return i;
    i += step.length;
  }
  return text.size();
}

// Well-formed UTF-8 throughout.
inline bool valid(std::string_view text) { return valid_up_to(text) == text.size(); }

// The scalar value that starts at s[i]; advances i past it. An ill-formed
// sequence reads as U+FFFD and takes one byte, so that a walk over any bytes
// meets every later well-formed character.
inline char32_t next_scalar(std::string_view s, std::size_t& i) {
  const Step step = decode(s, i);
  if (step.code == kInvalid) {
    ++i;
    return 0xFFFD;
  }
  i += step.length;
  return step.code;
}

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
    if (s.code == kInvalid)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(i, s.length));
    i += s.length;
  }
  return out;
}

// The longest prefix of `text` of at most `limit` bytes that does not end
// inside a multi-byte sequence (the whole text when it is short enough).
inline std::string_view prefix_within(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The C0 and C1 control characters and DEL.
inline constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tarno::text::utf8
