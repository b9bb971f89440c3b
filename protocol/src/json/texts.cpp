/*
 * Words the error messages for JSON values that do not fit what a reader expects. found()
 * describes a value by its kind and, for scalars, its content; invalid_type() and invalid_value()
 * set that description before the expected text. The unknown-name messages list the accepted names
 * through name_list(), and numbers pass through decimal() or float_text(), which do not depend on
 * the locale. Nothing is shared between calls: each returns a new string.
 */
#include "tarno/json/texts.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace tarno::json::texts {
namespace {

// `a`, `a` or `b`, one of `a`, `b`, `c`
std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  // An empty list gives an empty string, so unknown_field() and unknown_variant() word that case
  // themselves.
  if (names.size() > 2) out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// A byte in lower-case hex without leading zeros.
void append_hex(std::string& out, unsigned char value) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The high digit is written only when it is not zero: 0x07 gives 7 and 0x1B gives 1b.
  if (value >= 0x10) out += kHex[value >> 4];
  out += kHex[value & 0xF];
}

// The string between double quotes with backslash escapes for the quote,
// the backslash and control characters, as Rust's Debug form writes them.
void append_quoted(std::string& out, const std::string& text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // In the cases below, continue moves on to the next byte of the text, while the default breaks
    // out to the range checks after the switch.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\u{";
      append_hex(out, c);
      out += '}';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      // C1 control characters, U+0080 to U+009F.
      out += "\\u{";
      append_hex(out, static_cast<unsigned char>(text[i + 1]));
      out += '}';
      ++i;
    } else {
      // Bytes of other multi-byte characters are copied one by one, which leaves their UTF-8
      // intact.
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

template <class Int>
std::string decimal(Int value) {
  // Room enough for 64-bit values, which take at most 20 characters including a sign. to_chars
  // writes no terminator, so the length comes from the pointer it returns.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

}  // namespace

std::string float_text(double value) {
  // These have no digits to lay out and must leave before the scientific form is taken apart.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits come from the scientific form; they are then laid
  // out without an exponent, padded with zeros, as Rust's Display does.
  char buffer[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  int exponent = 0;
  // from_chars does not accept a leading plus, so it is stepped over; a minus is left for it to
  // read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  std::string digits;
  // Dropping the point leaves digits whose first one has the weight 10^exponent: 1.25e+01 gives
  // 125 with exponent 1.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int count = static_cast<int>(digits.size());
  // All digits lie before the point: 1.5e+03 has digits 15, gets 3 - 1 = 2 zeros and becomes
  // 1500.0. Zero comes this way too, as 0.0.
  if (exponent >= count - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
    out += ".0";
  } else if (exponent >= 0) {
    // The point falls among the digits, after exponent + 1 of them: 125 with exponent 1 becomes
    // 12.5.
    out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent + 1));
  } else {
    out += "0.";
    // The first digit stands at place -exponent after the point, so one zero fewer goes before it:
    // 2.5e-03 becomes 0.0025.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string found(const Value& value) {
  using T = Value::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return "null";
    case T::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer:
      return "integer `" + decimal(value.get<std::int64_t>()) + "`";
    case T::number_unsigned:
      // Read as unsigned, since values from 2^63 up do not fit the signed type.
      return "integer `" + decimal(value.get<std::uint64_t>()) + "`";
    case T::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case T::string: {
      std::string out = "string ";
      append_quoted(out, value.get_ref<const std::string&>());
      return out;
    }
    case T::array:
      return "sequence";
    case T::object:
      return "map";
    case T::binary:
      return "byte array";
  }
  return "null";
}

std::string invalid_type(const Value& value, std::string_view expected) {
  std::string out = "invalid type: " + found(value) + ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(const Value& value, std::string_view expected) {
  std::string out = "invalid value: " + found(value) + ", expected ";
  out += expected;
  return out;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  std::string out = "unknown field `";
  out += key;
  // Either ending begins with the backtick that closes the quoted key.
  out += fields.empty() ? "`, there are no fields" : "`, expected " + name_list(fields);
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string out = "unknown variant `";
  out += name;
  out += variants.empty() ? "`, there are no variants" : "`, expected " + name_list(variants);
  return out;
}

std::string duplicate_field(std::string_view name) {
  std::string out = "duplicate field `";
  out += name;
  out += '`';
  return out;
}

std::string missing_field(std::string_view name) {
  std::string out = "missing field `";
  out += name;
  out += '`';
  return out;
}

std::string invalid_length(std::size_t position, std::string_view record, std::size_t fields) {
  std::string out = "invalid length " + decimal(position) + ", expected struct ";
  out += record;
  // Only a count of exactly one takes the singular; zero reads "0 elements".
  out += " with " + decimal(fields) + (fields == 1 ? " element" : " elements");
  return out;
}

std::string too_many_elements(std::size_t length) {
  return "invalid length " + decimal(length) + ", expected fewer elements in array";
}

}  // namespace tarno::json::texts
