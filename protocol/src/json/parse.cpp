#include "tarno/json/parse.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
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
