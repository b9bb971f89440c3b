/*
 * Turns a JSON value or a bare string into compact JSON text, appended to the caller's buffer.
 * write_to() switches on the kind of the value and calls itself for array elements and object
 * members, while strings and keys go through write_string() and numbers through small stack
 * buffers. Text already in the buffer stays in front, so callers can build a larger record around
 * a value. Malformed UTF-8 and non-finite numbers are replaced instead of being reported.
 */
#include "tarno/json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "plain_bytes.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::json {
namespace {

// U+FFFD in UTF-8, written in place of a byte sequence that does not decode.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void write_number_float(std::string& out, double value) {
  // JSON has no spelling for NaN or infinity, and the digit writer below needs a finite value.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // nlohmann's own shortest round-trip form ("5.0", "1e+300"), so that a
  // record and the same data as a value are written alike.
  char buffer[64];
  char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

template <class Int>
void write_int(std::string& out, Int value) {
  // The longest 64-bit result, such as -9223372036854775808, takes 20 characters, so the
  // conversion has room and its error code is not looked at.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

}  // namespace

// Bytes that a string's JSON text holds as they are; every reply is mostly these.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  // Bytes from 0x80 up stay false so that they reach the UTF-8 decoder, and 0x7F is plain because
  // JSON only demands escapes below 0x20.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (kPlain[c]) {
      ++i;
      // The long plain runs that make up most replies go eight bytes a step.
      while (text.size() - i >= 8) {
        std::uint64_t word;
        // Copied instead of read through a cast pointer, since i can be at an unaligned address.
        std::memcpy(&word, text.data() + i, sizeof word);
        // On a hit i stays where it is, and the outer loop takes these bytes singly until it meets
        // the one that needs work.
        if (detail::any_not_plain(word)) break;
        i += 8;
      }
      continue;
    }
    if (c >= 0x80) {
      const text::utf8::Step step = text::utf8::decode(text, i);
      // A valid sequence just lengthens the pending run; it is copied later together with its
      // neighbours.
      if (step.code != text::utf8::kInvalid) {
        i += step.length;
        continue;
      }
      // The run before the bad bytes goes out first, then plain is set past them so that they are
      // never copied.
      out.append(text.data() + plain, i - plain);
      out += kReplacement;
      i += step.length;
      plain = i;
      continue;
    }
    out.append(text.data() + plain, i - plain);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    ++i;
    plain = i;
  }
  // Copies what is left after the last escape, which is the whole text when nothing needed one.
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

void write_to(std::string& out, const Value& value) {
  using T = Value::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += value.get_ref<const Value::boolean_t&>() ? "true" : "false";
      return;
    case T::number_integer:
      write_int(out, value.get_ref<const Value::number_integer_t&>());
      return;
    case T::number_unsigned:
      write_int(out, value.get_ref<const Value::number_unsigned_t&>());
      return;
    case T::number_float:
      write_number_float(out, value.get_ref<const Value::number_float_t&>());
      return;
    case T::string:
      write_string(out, value.get_ref<const Value::string_t&>());
      return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const Value& element : value.get_ref<const Value::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write_to(out, element);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write_to(out, member);
      }
      out += '}';
      return;
    }
    case T::binary: {
      // As nlohmann writes it; parsed text never holds one.
      const auto& binary = value.get_ref<const Value::binary_t&>();
      // Bytes 1 and 255 without a subtype come out as {"bytes":[1,255],"subtype":null}.
      out += "{\"bytes\":[";
      bool first = true;
      for (std::uint8_t byte : binary) {
        if (!first) out += ',';
        first = false;
        write_int(out, static_cast<unsigned>(byte));
      }
      out += "],\"subtype\":";
      if (binary.has_subtype()) {
        write_int(out, static_cast<std::uint64_t>(binary.subtype()));
      } else {
        out += "null";
      }
      out += '}';
      return;
    }
  }
}

std::string write(const Value& value) {
  std::string out;
  out.reserve(128);
  write_to(out, value);
  return out;
}

}  // namespace tarno::json
