#include "tarno/json/parse.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

// Reads the texts most messages are without nlohmann's lexer, which takes
// every byte one at a time (about 1 ms for a console piece of 87 KB in
// base64): strings of printable ASCII and the short escapes, numbers and
// the literals. It gives up on anything else, a \u escape or a byte
// outside ASCII among them, and on every fault, the depth limit and a
// duplicate key included: the full reader then reads the text again and
// says what is wrong with it the way it always has.
class Plain {
 public:
  Plain(std::string_view text, const ParseOptions& options)
      : at_(text.data()), end_(text.data() + text.size()), options_(options) {}

  std::optional<Value> read() {
    Value root;
    space();
    if (!value(root)) return std::nullopt;
    space();
    if (at_ != end_) return std::nullopt;
    return root;
  }

 private:
  // Beyond this the recursion is left to the full reader, which has none.
  static constexpr std::size_t kMostDepth = 512;

  void space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool value(Value& out) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return object(out);
      case '[':
        return array(out);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  // The members or items up to `close`, each read by `element`.
  template <class Element>
  bool elements(char close, Element element) {
    if (depth_ >= options_.max_depth || depth_ >= kMostDepth) return false;
    ++depth_;
    ++at_;
    space();
    if (at_ != end_ && *at_ == close) {
      ++at_;
      --depth_;
      return true;
    }
    for (;;) {
      if (!element()) return false;
      space();
      if (at_ == end_) return false;
      if (*at_ == close) break;
      if (*at_ != ',') return false;
      ++at_;
      space();
    }
    ++at_;
    --depth_;
    return true;
  }

  bool object(Value& out) {
    out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    return elements('}', [&] {
      std::string key;
      if (at_ == end_ || *at_ != '"' || !string(key)) return false;
      space();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      space();
      auto [it, inserted] = members.try_emplace(std::move(key));
      if (!inserted && options_.duplicates == Duplicates::refuse) return false;
      return value(it->second);
    });
  }

  bool array(Value& out) {
    out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    return elements(']', [&] {
      items.emplace_back();
      return value(items.back());
    });
  }

  // A byte that stands for itself in a string: ASCII but the controls, the
  // quote and the backslash.
  static bool plain(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  }

  // At the opening quote.
  bool string(std::string& out) {
    ++at_;
    for (;;) {
      const char* run = at_;
      while (at_ != end_ && plain(*at_)) ++at_;
      out.append(run, at_);
      if (at_ == end_) return false;
      if (*at_ == '"') {
        ++at_;
        return true;
      }
      if (*at_ != '\\' || ++at_ == end_) return false;
      switch (*at_++) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          return false;
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // The kinds the full reader gives: a non-negative integer unsigned, a
  // negative one signed, anything with a fraction or an exponent or beyond
  // 64 bits a double, read by strtod as it does.
  bool number(Value& out) {
    const char* start = at_;
    const bool negative = *at_ == '-';
    if (negative) ++at_;
    if (at_ == end_ || !digit(*at_)) return false;
    if (*at_ == '0')
      ++at_;
    else
      while (at_ != end_ && digit(*at_)) ++at_;
    bool integer = true;
    if (at_ != end_ && *at_ == '.') {
      integer = false;
      if (++at_ == end_ || !digit(*at_)) return false;
      while (at_ != end_ && digit(*at_)) ++at_;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      integer = false;
      if (++at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || !digit(*at_)) return false;
      while (at_ != end_ && digit(*at_)) ++at_;
    }
    if (integer) {
      if (negative) {
        std::int64_t n = 0;
        const auto [ptr, ec] = std::from_chars(start, at_, n);
        if (ec == std::errc() && ptr == at_) {
          out = n;
          return true;
        }
      } else {
        std::uint64_t n = 0;
        const auto [ptr, ec] = std::from_chars(start, at_, n);
        if (ec == std::errc() && ptr == at_) {
          out = n;
          return true;
        }
      }
    }
    const std::string token(start, at_);
    char* stop = nullptr;
    errno = 0;
    const double d = std::strtod(token.c_str(), &stop);
    if (stop != token.c_str() + token.size() || !std::isfinite(d)) return false;
    out = d;
    return true;
  }

  const char* at_;
  const char* end_;
  const ParseOptions& options_;
  std::size_t depth_ = 0;
};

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
  if (auto plain = Plain(text, options).read()) return std::move(*plain);
  Value root;
  Builder builder(root, options);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.data(), text.data() + text.size(), &builder, Value::input_format_t::json, true, false);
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
