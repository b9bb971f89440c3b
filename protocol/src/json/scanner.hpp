// The tokens of JSON text for the strict reader.
//
// What it takes and what it refuses, and the place it gives for a problem,
// are those of nlohmann's parser, which the reader's tests and its fuzz
// target hold it to: a problem is placed at the byte where it is seen,
// counted from 1, or at the text's size when the text ends first. A token
// is placed at its last byte. A NUL byte where a token would begin ends the
// text, as it does for nlohmann.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include <locale.h>

#include "plain_bytes.hpp"

namespace tarno::json::detail {

enum class Token : std::uint8_t {
  begin_array,
  end_array,
  begin_object,
  end_object,
  name_separator,
  value_separator,
  literal_true,
  literal_false,
  literal_null,
  string,
  number_unsigned,  // no sign, fraction or exponent, and within 64 bits
  number_integer,   // a sign, and within 64 bits
  number_float,     // the rest: may be infinite when too large for a double
  end_of_input,
  fault,
};

// Why a token did not scan.
enum class Fault : std::uint8_t {
  literal,            // a byte that begins no token, or a misspelt literal
  number,             // a sign, point or exponent not followed by a digit
  control_character,  // a byte below 0x20 in a string
  utf8,               // UTF-8 that RFC 3629 does not allow, in a string
  surrogate,          // a \u escape of a surrogate that is not one of a pair
  escape,             // an unknown escape, or \u without four hex digits
  unterminated,       // the text ends inside a string
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : begin_(text.data()), at_(text.data()), end_(text.data() + text.size()) {}

  Token next() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    if (at_ == end_) {
      place_ = size();
      return Token::end_of_input;
    }
    const char c = *at_++;
    place_ = static_cast<std::size_t>(at_ - begin_);
    switch (c) {
      case '[':
        return Token::begin_array;
      case ']':
        return Token::end_array;
      case '{':
        return Token::begin_object;
      case '}':
        return Token::end_object;
      case ':':
        return Token::name_separator;
      case ',':
        return Token::value_separator;
      case '"':
        return scan_string();
      case 't':
        return scan_literal("rue", Token::literal_true);
      case 'f':
        return scan_literal("alse", Token::literal_false);
      case 'n':
        return scan_literal("ull", Token::literal_null);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return scan_number(at_ - 1);
      case '\0':
        nul_ = true;
        return Token::end_of_input;
      default:
        return fail(Fault::literal, at_ - 1);
    }
  }

  // Where the last token ended, or where its fault was seen.
  std::size_t place() const { return place_; }
  Fault fault() const { return fault_; }
  // Whether the end of input was a NUL byte rather than the text's end.
  bool ended_at_nul() const { return nul_; }

  // The value of the last token, as its kind says.
  std::string& string() { return string_; }
  std::uint64_t unsigned_value() const { return unsigned_; }
  std::int64_t integer_value() const { return integer_; }
  double float_value() const { return float_; }

 private:
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }

  // `byte` is the byte found wrong, or the end when the text stopped first.
  Token fail(Fault fault, const char* byte) {
    fault_ = fault;
    place_ = byte == end_ ? size() : static_cast<std::size_t>(byte - begin_) + 1;
    return Token::fault;
  }
  bool refuse(Fault fault, const char* byte) {
    fail(fault, byte);
    return false;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  Token scan_literal(std::string_view rest, Token token) {
    for (const char expected : rest) {
      if (at_ == end_ || *at_ != expected) return fail(Fault::literal, at_);
      ++at_;
    }
    place_ = static_cast<std::size_t>(at_ - begin_);
    return token;
  }

  Token scan_number(const char* from) {
    const char* p = from;
    bool negative = false;
    bool integral = true;
    if (*p == '-') {
      negative = true;
      ++p;
      if (p == end_ || !digit(*p)) return fail(Fault::number, p);
    }
    if (*p == '0') {
      ++p;
    } else {
      while (p != end_ && digit(*p)) ++p;
    }
    const char* const digits_end = p;
    if (p != end_ && *p == '.') {
      integral = false;
      ++p;
      if (p == end_ || !digit(*p)) return fail(Fault::number, p);
      while (p != end_ && digit(*p)) ++p;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      integral = false;
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_ || !digit(*p)) return fail(Fault::number, p);
      while (p != end_ && digit(*p)) ++p;
    }
    at_ = p;
    place_ = static_cast<std::size_t>(p - begin_);
    if (integral) {
      // An integer beyond 64 bits is read as a double.
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (const char* d = negative ? from + 1 : from; d != digits_end; ++d) {
        const auto value = static_cast<std::uint64_t>(*d - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - value) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + value;
      }
      constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
      if (fits && !negative) {
        unsigned_ = magnitude;
        return Token::number_unsigned;
      }
      if (fits && magnitude <= kMostNegative) {
        integer_ = magnitude == kMostNegative ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(magnitude);
        return Token::number_integer;
      }
    }
    const auto [end, error] = std::from_chars(from, p, float_);
    if (error == std::errc::result_out_of_range || end != p) float_ = strtod_c(from, p);
    return Token::number_float;
  }

  // A number that from_chars leaves alone, beyond the range of a double
  // either way: strtod gives infinity or the nearest tiny value, as the
  // value nlohmann would have read.
  static double strtod_c(const char* from, const char* to) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string text(from, to);
    return strtod_l(text.c_str(), nullptr, c_locale);
  }

  Token scan_string() {
    string_.clear();
    const char* p = at_;
    for (;;) {
      const char* const run = p;
      p = plain_end(p, end_);
      string_.append(run, static_cast<std::size_t>(p - run));
      if (p == end_) return fail(Fault::unterminated, p);
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        at_ = p + 1;
        place_ = static_cast<std::size_t>(at_ - begin_);
        return Token::string;
      }
      if (c == '\\') {
        if (!scan_escape(p)) return Token::fault;
      } else if (c < 0x20) {
        return fail(Fault::control_character, p);
      } else if (!scan_utf8(p)) {
        return Token::fault;
      }
    }
  }

  // One escape, `p` at its backslash.
  bool scan_escape(const char*& p) {
    const char* const e = p + 1;
    if (e == end_) return refuse(Fault::escape, e);
    char plain = 0;
    switch (*e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        return scan_unicode(p);
      default:
        return refuse(Fault::escape, e);
    }
    string_.push_back(plain);
    p = e + 1;
    return true;
  }

  // The four hex digits from `h`, or -1 after a fault.
  int hex4(const char* h) {
    int value = 0;
    for (const char* const stop = h + 4; h != stop; ++h) {
      const char c = h == end_ ? '\0' : *h;
      int digit_value;
      if (c >= '0' && c <= '9') {
        digit_value = c - '0';
      } else if (c >= 'A' && c <= 'F') {
        digit_value = c - 'A' + 10;
      } else if (c >= 'a' && c <= 'f') {
        digit_value = c - 'a' + 10;
      } else {
        fail(Fault::escape, h);
        return -1;
      }
      value = value * 16 + digit_value;
    }
    return value;
  }

  // A \u escape, `p` at its backslash; a high surrogate must be followed
  // at once by the escape of a low one.
  bool scan_unicode(const char*& p) {
    const char* h = p + 2;
    const int first = hex4(h);
    if (first < 0) return false;
    h += 4;
    auto point = static_cast<std::uint32_t>(first);
    if (first >= 0xD800 && first <= 0xDBFF) {
      if (h == end_ || *h != '\\') return refuse(Fault::surrogate, h);
      if (h + 1 == end_ || h[1] != 'u') return refuse(Fault::surrogate, h + 1);
      const int second = hex4(h + 2);
      if (second < 0) return false;
      if (second < 0xDC00 || second > 0xDFFF) return refuse(Fault::surrogate, h + 5);
      point = 0x10000 + ((point - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
      h += 6;
    } else if (first >= 0xDC00 && first <= 0xDFFF) {
      return refuse(Fault::surrogate, h - 1);
    }
    if (point < 0x80) {
      string_.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      const char bytes[] = {static_cast<char>(0xC0 | (point >> 6)), static_cast<char>(0x80 | (point & 0x3F))};
      string_.append(bytes, 2);
    } else if (point < 0x10000) {
      const char bytes[] = {static_cast<char>(0xE0 | (point >> 12)), static_cast<char>(0x80 | ((point >> 6) & 0x3F)),
                            static_cast<char>(0x80 | (point & 0x3F))};
      string_.append(bytes, 3);
    } else {
      const char bytes[] = {static_cast<char>(0xF0 | (point >> 18)), static_cast<char>(0x80 | ((point >> 12) & 0x3F)),
                            static_cast<char>(0x80 | ((point >> 6) & 0x3F)), static_cast<char>(0x80 | (point & 0x3F))};
      string_.append(bytes, 4);
    }
    p = h;
    return true;
  }

  // One character of two to four bytes, `p` at its first: no overlong
  // forms, no surrogates, nothing past U+10FFFF.
  bool scan_utf8(const char*& p) {
    const auto lead = static_cast<unsigned char>(*p);
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    int continuations;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuations = 1;
    } else if (lead == 0xE0) {
      continuations = 2;
      low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      continuations = 2;
    } else if (lead == 0xED) {
      continuations = 2;
      high = 0x9F;
    } else if (lead == 0xF0) {
      continuations = 3;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      continuations = 3;
    } else if (lead == 0xF4) {
      continuations = 3;
      high = 0x8F;
    } else {
      return refuse(Fault::utf8, p);
    }
    const char* q = p + 1;
    for (int i = 0; i < continuations; ++i, ++q) {
      if (q == end_) return refuse(Fault::utf8, q);
      const auto byte = static_cast<unsigned char>(*q);
      if (byte < low || byte > high) return refuse(Fault::utf8, q);
      low = 0x80;
      high = 0xBF;
    }
    string_.append(p, static_cast<std::size_t>(q - p));
    p = q;
    return true;
  }

  const char* begin_;
  const char* at_;
  const char* end_;
  std::size_t place_ = 0;
  Fault fault_ = Fault::literal;
  bool nul_ = false;
  std::string string_;
  std::uint64_t unsigned_ = 0;
  std::int64_t integer_ = 0;
  double float_ = 0;
};

}  // namespace tarno::json::detail
