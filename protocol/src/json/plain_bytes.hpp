// Bytes of a JSON string that stand for themselves, eight at a time: the
// long plain runs of console input and output go through the reader and
// the writer a word per step.
#pragma once

#include <cstdint>
#include <cstring>

namespace tarno::json::detail {

// Whether any of the eight bytes of `word` is not plain: below 0x20, the
// quote, the backslash or outside ASCII. Each test is exact as a whole;
// which byte it points at does not matter here.
constexpr bool any_not_plain(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  if ((word & kHighs) != 0) return true;
  return ((word - kOnes * 0x20) & ~word & kHighs) != 0 || zero_byte(word ^ (kOnes * '"')) ||
         zero_byte(word ^ (kOnes * '\\'));
}

// The first byte from `p` on that is not plain, or `end`.
inline const char* plain_end(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (any_not_plain(word)) break;
    p += 8;
  }
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++p;
  }
  return p;
}

}  // namespace tarno::json::detail
