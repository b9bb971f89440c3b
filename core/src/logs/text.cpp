// The text rules the log records share: byte-limited cuts, Unicode
// White_Space trimming and full lower-casing through ICU.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>

#include "tarno/core/logs/records.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::logs {

// Holds the text helpers used to check and shorten log records, all on UTF-8 bytes. Cuts and trims
// fall on code point boundaries, so valid text stays valid.
std::string limited_text(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return std::string(text);
  // Here limit is below the size, so text[cut] is in range. For "aé", three bytes, and a limit of
  // 2, byte 2 is a continuation byte, so the cut moves back to 1 and leaves "a".
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::string trim_space(std::string_view text) {
  // Walk code points from each end; an ill-formed byte is no white space.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto step = text::utf8::decode(text, begin);
    if (step.code == text::utf8::kInvalid || !u_hasBinaryProperty(static_cast<UChar32>(step.code), UCHAR_WHITE_SPACE))
      break;
    begin += step.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over at most three continuation bytes, as a UTF-8 character has no more than four
    // bytes.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const auto step = text::utf8::decode(text, start);
    // The decoded character must end exactly at end; otherwise stray bytes follow it and the
    // trimming stops there.
    if (step.code == text::utf8::kInvalid || start + step.length != end ||
        !u_hasBinaryProperty(static_cast<UChar32>(step.code), UCHAR_WHITE_SPACE))
      break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string lower_case(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result independent of the system language: "I" becomes "i" under a
  // Turkish setting too.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = text::utf8::next_scalar(text, i);
    if (text::utf8::is_control(c)) return true;
  }
  return false;
}

bool is_uuid(std::string_view text) { return platform::parse_uuid(text).has_value(); }

}  // namespace tarno::core::logs
