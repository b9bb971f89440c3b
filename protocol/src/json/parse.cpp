#include "tarno/json/parse.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "plain_bytes.hpp"

namespace tarno::json {
namespace {

using Kind = ParseError::Kind;

// Builds the value from nlohmann's SAX events. nlohmann's own DOM builder
// keeps the last of two equal keys and has no depth limit; this one refuses
// both, and moves every string and key into place instead of copying it.
class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  Builder(Value& root, const ParseOptions& options) : root_(root), options_(options) {}

  bool null() { return put(Value(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Value(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Value(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Value(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(Value(v)) != nullptr; }
  bool string(string_t& v) { return put(Value(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return put(Value::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return open(Value::value_t::object); }
  bool start_array(std::size_t) { return open(Value::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    auto& object = stack_.back()->get_ref<Value::object_t&>();
    auto [it, inserted] = object.try_emplace(std::move(key));
    if (!inserted) {
      if (options_.duplicates == Duplicates::refuse) {
        error_ = ParseError{Kind::duplicate_field, "duplicate field `" + it->first + "`"};
        return false;
      }
      it->second = nullptr;
    }
    slot_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    position_ = position;
    what_ = e.what();
    nlohmann_error_ = true;
    return false;
  }

  bool nlohmann_error() const { return nlohmann_error_; }
  std::size_t position() const { return position_; }
  const std::string& what() const { return what_; }
  ParseError& error() { return error_; }

 private:
  Value* put(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      auto& array = top.get_ref<Value::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool open(Value::value_t type) {
    if (stack_.size() >= options_.max_depth) {
      error_ = ParseError{Kind::recursion_limit, "recursion limit exceeded"};
      return false;
    }
    // The parent is not touched again until this container is closed, so
    // the pointer into its storage stays valid.
    stack_.push_back(put(Value(type)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Value& root_;
  const ParseOptions& options_;
  std::vector<Value*> stack_;
  Value* slot_ = nullptr;
  ParseError error_;
  bool nlohmann_error_ = false;
  std::size_t position_ = 0;
  std::string what_;
};

// The text's bytes as nlohmann's lexer takes them. A pointer would share
// the lexer's code with every other reader of a char range in the program,
// of which the linker keeps whichever copy it meets first; through a type
// of this unit's own, the lexer is this unit's, built and inlined with the
// options given to it.
struct Byte {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;

  reference operator*() const { return *at; }
  Byte& operator++() {
    ++at;
    return *this;
  }
  Byte operator++(int) {
    Byte before = *this;
    ++at;
    return before;
  }
  friend bool operator==(Byte, Byte) = default;
};

// nlohmann's words for a control byte in a string, by the byte.
constexpr const char* kControlCharacter[0x20] = {
    "invalid string: control character U+0000 (NUL) must be escaped to \\u0000",
    "invalid string: control character U+0001 (SOH) must be escaped to \\u0001",
    "invalid string: control character U+0002 (STX) must be escaped to \\u0002",
    "invalid string: control character U+0003 (ETX) must be escaped to \\u0003",
    "invalid string: control character U+0004 (EOT) must be escaped to \\u0004",
    "invalid string: control character U+0005 (ENQ) must be escaped to \\u0005",
    "invalid string: control character U+0006 (ACK) must be escaped to \\u0006",
    "invalid string: control character U+0007 (BEL) must be escaped to \\u0007",
    "invalid string: control character U+0008 (BS) must be escaped to \\u0008 or \\b",
    "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t",
    "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n",
    "invalid string: control character U+000B (VT) must be escaped to \\u000B",
    "invalid string: control character U+000C (FF) must be escaped to \\u000C or \\f",
    "invalid string: control character U+000D (CR) must be escaped to \\u000D or \\r",
    "invalid string: control character U+000E (SO) must be escaped to \\u000E",
    "invalid string: control character U+000F (SI) must be escaped to \\u000F",
    "invalid string: control character U+0010 (DLE) must be escaped to \\u0010",
    "invalid string: control character U+0011 (DC1) must be escaped to \\u0011",
    "invalid string: control character U+0012 (DC2) must be escaped to \\u0012",
    "invalid string: control character U+0013 (DC3) must be escaped to \\u0013",
    "invalid string: control character U+0014 (DC4) must be escaped to \\u0014",
    "invalid string: control character U+0015 (NAK) must be escaped to \\u0015",
    "invalid string: control character U+0016 (SYN) must be escaped to \\u0016",
    "invalid string: control character U+0017 (ETB) must be escaped to \\u0017",
    "invalid string: control character U+0018 (CAN) must be escaped to \\u0018",
    "invalid string: control character U+0019 (EM) must be escaped to \\u0019",
    "invalid string: control character U+001A (SUB) must be escaped to \\u001A",
    "invalid string: control character U+001B (ESC) must be escaped to \\u001B",
    "invalid string: control character U+001C (FS) must be escaped to \\u001C",
    "invalid string: control character U+001D (GS) must be escaped to \\u001D",
    "invalid string: control character U+001E (RS) must be escaped to \\u001E",
    "invalid string: control character U+001F (US) must be escaped to \\u001F",
};

}  // namespace
}  // namespace tarno::json

// nlohmann's own adapter for an iterator pair keeps its place to itself; this
// one shows it, so that the string scanner below can take a whole plain
// stretch of the text at once.
NLOHMANN_JSON_NAMESPACE_BEGIN
namespace detail {

template <>
class iterator_input_adapter<tarno::json::Byte> {
 public:
  using char_type = char;

  iterator_input_adapter(tarno::json::Byte first, tarno::json::Byte last) : at(first.at), end(last.at) {}

  std::char_traits<char>::int_type get_character() {
    if (at != end) return std::char_traits<char>::to_int_type(*at++);
    return std::char_traits<char>::eof();
  }

  const char* at;
  const char* end;
  // The quote that opened the string scanned last, and how many of its bytes
  // the string scanner took at once without keeping them in the token text.
  const char* string_from = nullptr;
  std::size_t untold = 0;
};

using TarnoLexer = lexer<tarno::json::Value, iterator_input_adapter<tarno::json::Byte>>;

// The token text of nlohmann's error messages. The string scanner below
// keeps the stretches it takes at once out of `token_string`, which would
// otherwise hold a second copy of every string read, its pages faulted in
// for each large request only to be freed unread; what nlohmann keeps is
// always the bytes last read, in a row, so the text is taken from the input
// itself from the string's quote on, as long as the string is the token
// last begun (a number would have begun anew with its first digit).
template <>
inline std::string TarnoLexer::get_token_string() const {
  std::string_view text(token_string.data(), token_string.size());
  if (ia.untold != 0 && !token_string.empty() && token_string.front() == '"')
    text = std::string_view(ia.string_from, token_string.size() + ia.untold);
  std::string result;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= 0x1F) {
      std::array<char, 9> cs{};
      std::snprintf(cs.data(), cs.size(), "<U+%.4X>", static_cast<unsigned char>(c));
      result += cs.data();
    } else {
      result.push_back(c);
    }
  }
  return result;
}

// The string scanner of nlohmann's lexer, for this unit's input. nlohmann
// takes a string a byte at a time, and keeps each byte twice (the value and
// the token text of its error messages), some six nanoseconds a byte of a
// long string. Here a stretch of bytes that stand for themselves (printable
// ASCII but the quote and the backslash) is taken in one step, with the same
// position, value and token text (above) as byte by byte; every other byte is
// judged as nlohmann's own scanner does, with its helpers and its words.
template <>
inline TarnoLexer::token_type TarnoLexer::scan_string() {
  reset();
  // The quote has just been read: `at` is past it, even when it was read
  // again after an unget.
  ia.string_from = ia.at - 1;
  ia.untold = 0;
  for (;;) {
    if (!next_unget) {
      const char* const from = ia.at;
      const char* stop = from;
      while (ia.end - stop >= 8) {
        std::uint64_t word;
        std::memcpy(&word, stop, sizeof word);
        if (tarno::json::detail::any_not_plain(word)) break;
        stop += 8;
      }
      while (stop != ia.end) {
        const auto c = static_cast<unsigned char>(*stop);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++stop;
      }
      if (stop != from) {
        const auto n = static_cast<std::size_t>(stop - from);
        token_buffer.append(from, n);
        ia.untold += n;
        position.chars_read_total += n;
        position.chars_read_current_line += n;
        current = std::char_traits<char>::to_int_type(stop[-1]);
        ia.at = stop;
      }
    }
    const char_int_type c = get();
    if (c == std::char_traits<char>::eof()) {
      error_message = "invalid string: missing closing quote";
      return token_type::parse_error;
    }
    if (c == '"') return token_type::value_string;
    if (c == '\\') {
      switch (get()) {
        case '"':
          add('"');
          break;
        case '\\':
          add('\\');
          break;
        case '/':
          add('/');
          break;
        case 'b':
          add('\b');
          break;
        case 'f':
          add('\f');
          break;
        case 'n':
          add('\n');
          break;
        case 'r':
          add('\r');
          break;
        case 't':
          add('\t');
          break;
        case 'u': {
          const int first = get_codepoint();
          int codepoint = first;
          if (first == -1) {
            error_message = "invalid string: '\\u' must be followed by 4 hex digits";
            return token_type::parse_error;
          }
          if (0xD800 <= first && first <= 0xDBFF) {
            if (get() == '\\' && get() == 'u') {
              const int second = get_codepoint();
              if (second == -1) {
                error_message = "invalid string: '\\u' must be followed by 4 hex digits";
                return token_type::parse_error;
              }
              if (0xDC00 <= second && second <= 0xDFFF) {
                codepoint = static_cast<int>((static_cast<unsigned>(first) << 10u) + static_cast<unsigned>(second) -
                                             0x35FDC00u);
              } else {
                error_message = "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
                return token_type::parse_error;
              }
            } else {
              error_message = "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
              return token_type::parse_error;
            }
          } else if (0xDC00 <= first && first <= 0xDFFF) {
            error_message = "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
            return token_type::parse_error;
          }
          const auto point = static_cast<unsigned>(codepoint);
          if (point < 0x80) {
            add(static_cast<char_int_type>(point));
          } else if (point <= 0x7FF) {
            add(static_cast<char_int_type>(0xC0u | (point >> 6u)));
            add(static_cast<char_int_type>(0x80u | (point & 0x3Fu)));
          } else if (point <= 0xFFFF) {
            add(static_cast<char_int_type>(0xE0u | (point >> 12u)));
            add(static_cast<char_int_type>(0x80u | ((point >> 6u) & 0x3Fu)));
            add(static_cast<char_int_type>(0x80u | (point & 0x3Fu)));
          } else {
            add(static_cast<char_int_type>(0xF0u | (point >> 18u)));
            add(static_cast<char_int_type>(0x80u | ((point >> 12u) & 0x3Fu)));
            add(static_cast<char_int_type>(0x80u | ((point >> 6u) & 0x3Fu)));
            add(static_cast<char_int_type>(0x80u | (point & 0x3Fu)));
          }
          break;
        }
        default:
          error_message = "invalid string: forbidden character after backslash";
          return token_type::parse_error;
      }
      continue;
    }
    if (c < 0x20) {
      error_message = tarno::json::kControlCharacter[c];
      return token_type::parse_error;
    }
    if (c < 0x80) {
      // 0x7F and the bytes that stand for themselves after an escape.
      add(c);
      continue;
    }
    // UTF-8 as RFC 3629 allows it: no overlong forms, no surrogates,
    // nothing past U+10FFFF.
    bool well_formed = false;
    if (c >= 0xC2 && c <= 0xDF)
      well_formed = next_byte_in_range({0x80, 0xBF});
    else if (c == 0xE0)
      well_formed = next_byte_in_range({0xA0, 0xBF, 0x80, 0xBF});
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
      well_formed = next_byte_in_range({0x80, 0xBF, 0x80, 0xBF});
    else if (c == 0xED)
      well_formed = next_byte_in_range({0x80, 0x9F, 0x80, 0xBF});
    else if (c == 0xF0)
      well_formed = next_byte_in_range({0x90, 0xBF, 0x80, 0xBF, 0x80, 0xBF});
    else if (c >= 0xF1 && c <= 0xF3)
      well_formed = next_byte_in_range({0x80, 0xBF, 0x80, 0xBF, 0x80, 0xBF});
    else if (c == 0xF4)
      well_formed = next_byte_in_range({0x80, 0x8F, 0x80, 0xBF, 0x80, 0xBF});
    else
      error_message = "invalid string: ill-formed UTF-8 byte";
    if (!well_formed) return token_type::parse_error;
  }
}

}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END

namespace tarno::json {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// nlohmann reports every problem as one text; these are its words for the
// cases worth telling apart.
std::pair<Kind, std::string> classify(std::string_view what) {
  if (contains(what, "number overflow")) return {Kind::number_out_of_range, "number out of range"};
  if (contains(what, "unexpected end of input")) return {Kind::eof, "EOF while parsing a value"};
  if (contains(what, "expected end of input")) return {Kind::trailing_characters, "trailing characters"};
  if (contains(what, "invalid string")) {
    if (contains(what, "control character")) {
      return {Kind::invalid_string, "control character (\\u0000-\\u001F) found while parsing a string"};
    }
    if (contains(what, "ill-formed UTF-8")) return {Kind::invalid_string, "invalid UTF-8 in string"};
    if (contains(what, "surrogate")) return {Kind::invalid_string, "lone surrogate in hex escape"};
    if (contains(what, "missing closing quote")) return {Kind::eof, "EOF while parsing a string"};
    return {Kind::invalid_string, "invalid escape"};
  }
  if (contains(what, "invalid number")) return {Kind::invalid_number, "invalid number"};
  if (contains(what, "parsing object key")) return {Kind::syntax, "key must be a string"};
  if (contains(what, "parsing object separator")) return {Kind::syntax, "expected `:`"};
  if (contains(what, "parsing object")) return {Kind::syntax, "expected `,` or `}`"};
  if (contains(what, "parsing array")) return {Kind::syntax, "expected `,` or `]`"};
  return {Kind::syntax, "expected value"};
}

ParseError located(Kind kind, std::string text, std::string_view input, std::size_t position) {
  // nlohmann's position counts the offending byte itself, so it is also the
  // 1-based column of that byte on its line.
  position = std::min(position, input.size());
  const auto before = input.substr(0, position);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  const std::size_t column = position - line_start;
  text += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return ParseError{kind, std::move(text), line, column};
}

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, ParseOptions options) {
  // nlohmann skips a leading byte order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(located(Kind::syntax, "expected value", text, 1));
  Value root;
  Builder builder(root, options);
  bool ok = false;
  try {
    ok = Value::sax_parse(Byte{text.data()}, Byte{text.data() + text.size()}, &builder, Value::input_format_t::json,
                          true, false);
  } catch (const nlohmann::json::exception& e) {
    // Not expected from the SAX path; kept as a reading error all the same.
    return std::unexpected(ParseError{Kind::syntax, e.what()});
  }
  if (ok) {
    // nlohmann ends the text at a NUL byte, which would let anything after
    // one through. A NUL is never valid JSON outside a string, and inside
    // one it has already been refused.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
      return std::unexpected(located(Kind::trailing_characters, "trailing characters", text, nul + 1));
    }
    return root;
  }
  if (builder.nlohmann_error()) {
    auto [kind, words] = classify(builder.what());
    return std::unexpected(located(kind, std::move(words), text, builder.position()));
  }
  return std::unexpected(std::move(builder.error()));
}

}  // namespace tarno::json
