// Bytes of a JSON string that stand for themselves, many at a time: the
// long plain runs of console input and output go through the reader and
// the writer a word or a vector per step.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
#if defined(__SSE2__)
  // Sixteen at a time: as signed bytes, those from 0x80 up are below 0x20
  // too.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(_mm_cmplt_epi8(bytes, space),
                                      _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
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
