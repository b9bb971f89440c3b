/*
 * Trims, lower-cases, splits and counts UTF-8 text by whole code points, with ICU doing the
 * decoding, the white-space test and the case mapping. One walk passes each code point's byte
 * range and white-space flag to a visitor, and trimming, splitting and counting are each a small
 * visitor over it. The pieces that splitting returns are views into the caller's text, which must
 * outlive them.
 */
#include "text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tarno::mcp::catalog::text {

namespace {

// The byte ranges of white space and of words, walking code points; bytes
// that are not UTF-8 count as part of a word.
template <class Visit>
void walk(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past what it read and sets c negative for malformed bytes, so the loop gets
    // on even then.
    U8_NEXT(bytes, i, length, c);
    visit(static_cast<std::size_t>(start), static_cast<std::size_t>(i), c >= 0 && u_isUWhiteSpace(c));
  }
}

}  // namespace

std::string normalize_query(std::string_view text) {
  // These start values mean that no word was seen. " ab " ends with 1 and 3; white space alone
  // leaves them, giving an empty string.
  std::size_t begin = text.size(), end = 0;
  walk(text, [&](std::size_t from, std::size_t to, bool space) {
    if (space) return;
    if (begin == text.size()) begin = from;
    end = to;
  });
  if (begin >= end) return {};
  const std::string_view kept = text.substr(begin, end - begin);
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(kept.data(), static_cast<std::int32_t>(kept.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t word = std::string_view::npos;
  walk(text, [&](std::size_t from, std::size_t to, bool space) {
    if (space) {
      if (word != std::string_view::npos) out.push_back(text.substr(word, from - word));
      word = std::string_view::npos;
    } else if (word == std::string_view::npos) {
      word = from;
    }
    (void)to;
  });
  if (word != std::string_view::npos) out.push_back(text.substr(word));
  return out;
}

bool has_non_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return true;
  }
  return false;
}

std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  walk(text, [&](std::size_t, std::size_t, bool) { ++n; });
  return n;
}

}  // namespace tarno::mcp::catalog::text
