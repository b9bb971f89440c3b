/*
 * Turns database column values into text: raw bytes become 0x hex, floating-point numbers their
 * shortest decimal form, and MySQL's textual values a rendering picked by column type. In
 * mysql_value a switch settles numbers, dates and times; whatever it leaves is kept as text,
 * written as hex or decoded with losses, depending on the charset flag and on `full`. Times are
 * split into numbers and built again, so padding and fractions come out uniform.
 */
#include "tarno/core/database/values.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include <mysql.h>

#include "tarno/text/utf8.hpp"

namespace tarno::core::database {
namespace {

template <class T>
std::string shortest(T value) {
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

// Only the full rendering asks this, and together with the charset flag, because MySQL gives
// numbers the binary charset too.
bool binary_type(unsigned type) {
  switch (type) {
    case 15:   // VARCHAR
    case 16:   // BIT
    case 242:  // VECTOR
    case 249:  // TINY_BLOB
    case 250:  // MEDIUM_BLOB
    case 251:  // LONG_BLOB
    case 252:  // BLOB
    case 253:  // VAR_STRING
    case 254:  // STRING
    case 255:  // GEOMETRY
      return true;
    default:
      return false;
  }
}

// The validity check comes first so that next_scalar meets only whole sequences; next_scalar also
// moves `i` on.
bool displayable(std::string_view text) {
  if (!text::utf8::valid(text)) return false;
  for (std::size_t i = 0; i < text.size();)
    if (text::utf8::is_control(text::utf8::next_scalar(text, i))) return false;
  return true;
}

std::string two(unsigned value) {
  std::string out = std::to_string(value);
  return out.size() < 2 ? "0" + out : out;
}

// "hh:mm:ss[.f…]" from `text` into its parts; the fraction as microseconds.
bool clock_parts(std::string_view text, unsigned long& hours, unsigned& minutes, unsigned& seconds, unsigned& micros) {
  const auto first = text.find(':');
  const auto second = text.find(':', first + 1);
  // With no colon at all, `first + 1` wraps to 0 and the second search finds nothing either, so
  // testing both afterwards is enough.
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  hours = std::strtoul(std::string(text.substr(0, first)).c_str(), nullptr, 10);
  minutes = static_cast<unsigned>(std::strtoul(std::string(text.substr(first + 1, 2)).c_str(), nullptr, 10));
  seconds = static_cast<unsigned>(std::strtoul(std::string(text.substr(second + 1, 2)).c_str(), nullptr, 10));
  micros = 0;
  if (const auto dot = text.find('.', second); dot != std::string_view::npos) {
    // The fraction is cut or zero-filled to six digits: ".5" becomes "500000", and a seventh digit
    // is dropped, not rounded.
    std::string digits(text.substr(dot + 1, 6));
    digits.resize(6, '0');
    micros = static_cast<unsigned>(std::strtoul(digits.c_str(), nullptr, 10));
  }
  return true;
}

// These texts are built by appending: GCC 12's optimizer reports impossible
// bounds in an inlined `"'" + std::string&&`.
std::string micro_text(unsigned micros) {
  if (!micros) return {};
  const std::string digits = std::to_string(micros);
  // Needs micros below 1,000,000, which clock_parts ensures. For 1500 the three zeros plus "1500"
  // become ".001500" once the first zero turns into the point.
  std::string out(7 - digits.size(), '0');
  out[0] = '.';
  out += digits;
  return out;
}

std::string single_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out += text;
  out += '\'';
  return out;
}

// hours:mm:ss with the fraction when there is one.
std::string clock_text(std::string hours, unsigned minutes, unsigned seconds, unsigned micros) {
  std::string out = std::move(hours);
  out += ':';
  out += two(minutes);
  out += ':';
  out += two(seconds);
  out += micro_text(micros);
  return out;
}

}  // namespace

std::string binary(std::string_view bytes, bool full) {
  static constexpr char kHex[] = "0123456789abcdef";
  // One byte beyond the limit is kept, so a cut value is always longer (32,772 characters) than
  // the longest whole one within it (32,770).
  if (!full && bytes.size() > 16'384) bytes = bytes.substr(0, 16'385);
  std::string out = "0x";
  out.reserve(2 + 2 * bytes.size());
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string shortest_decimal(double value) { return shortest(value); }
std::string shortest_decimal(float value) { return shortest(value); }

std::optional<std::string> mysql_value(std::optional<std::string_view> value, unsigned type, bool binary_charset,
                                       bool full) {
  if (!value) return std::nullopt;
  const std::string_view text = *value;
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return std::string(text);
    case MYSQL_TYPE_FLOAT:
      return shortest_decimal(std::strtof(std::string(text).c_str(), nullptr));
    case MYSQL_TYPE_DOUBLE:
      return shortest_decimal(std::strtod(std::string(text).c_str(), nullptr));
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return single_quoted(text.substr(0, 10));
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: {
      std::string out(text.substr(0, 10));
      unsigned long hours = 0;
      unsigned minutes = 0, seconds = 0, micros = 0;
      // A time of exactly midnight is left out: "2024-05-01 00:00:00" gives '2024-05-01'.
      if (text.size() > 11 && clock_parts(text.substr(11), hours, minutes, seconds, micros) &&
          (hours || minutes || seconds || micros)) {
        out += ' ';
        out += clock_text(two(static_cast<unsigned>(hours)), minutes, seconds, micros);
      }
      return single_quoted(out);
    }
    case MYSQL_TYPE_TIME: {
      // The sign is set aside because zero hours would lose it as a number: "-00:30:00" becomes
      // '-000:30:00'.
      const bool negative = text.starts_with('-');
      unsigned long hours = 0;
      unsigned minutes = 0, seconds = 0, micros = 0;
      if (!clock_parts(negative ? text.substr(1) : text, hours, minutes, seconds, micros)) return single_quoted(text);
      std::string h = std::to_string(hours);
      if (h.size() < 3) h.insert(0, 3 - h.size(), '0');
      if (negative) h.insert(0, 1, '-');
      return single_quoted(clock_text(std::move(h), minutes, seconds, micros));
    }
    default:
      break;
  }
  if (full) {
    if ((binary_charset && binary_type(type)) || !text::utf8::valid(text)) return binary(text, true);
    return std::string(text);
  }
  // A preview shows binary columns as text when every character is printable, whatever their type.
  if (binary_charset) return displayable(text) ? std::string(text) : binary(text, false);
  return text::utf8::lossy(text);
}

}  // namespace tarno::core::database
