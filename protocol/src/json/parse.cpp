#include "tarno/json/parse.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "scanner.hpp"

namespace tarno::json {
namespace {

using Kind = ParseError::Kind;
using detail::Fault;
using detail::Scanner;
using detail::Token;

// What the grammar wanted where a token did not fit.
enum class Wanted { value, key, separator, object_next, array_next, end };

std::pair<Kind, const char*> words(Wanted wanted, Token token, Fault fault) {
  if (wanted == Wanted::end) return {Kind::trailing_characters, "trailing characters"};
  if (token == Token::end_of_input) return {Kind::eof, "EOF while parsing a value"};
  if (token == Token::fault) {
    switch (fault) {
      case Fault::control_character:
        return {Kind::invalid_string, "control character (\\u0000-\\u001F) found while parsing a string"};
      case Fault::utf8:
        return {Kind::invalid_string, "invalid UTF-8 in string"};
      case Fault::surrogate:
        return {Kind::invalid_string, "lone surrogate in hex escape"};
      case Fault::escape:
        return {Kind::invalid_string, "invalid escape"};
      case Fault::unterminated:
        return {Kind::eof, "EOF while parsing a string"};
      case Fault::number:
        return {Kind::invalid_number, "invalid number"};
      case Fault::literal:
        break;
    }
  }
  switch (wanted) {
    case Wanted::key:
      return {Kind::syntax, "key must be a string"};
    case Wanted::separator:
      return {Kind::syntax, "expected `:`"};
    case Wanted::object_next:
      return {Kind::syntax, "expected `,` or `}`"};
    case Wanted::array_next:
      return {Kind::syntax, "expected `,` or `]`"};
    default:
      return {Kind::syntax, "expected value"};
  }
}

ParseError located(Kind kind, std::string text, std::string_view input, std::size_t position) {
  // A position counts the offending byte itself, so it is also the 1-based
  // column of that byte on its line.
  position = std::min(position, input.size());
  const auto before = input.substr(0, position);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  const std::size_t column = position - line_start;
  text += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return ParseError{kind, std::move(text), line, column};
}

// Reads one value, building it as it goes. The order of the checks is
// that of nlohmann's parser, so that a text with several faults is refused
// for the first that parser meets: a container is counted against the depth
// limit as it opens, and a key against the others as soon as it is read.
class Reader {
 public:
  Reader(std::string_view text, const ParseOptions& options) : text_(text), scanner_(text), options_(options) {}

  std::expected<Value, ParseError> read() {
    Token token = scanner_.next();
    for (;;) {
      switch (token) {
        case Token::begin_object: {
          Value* object = open(Value::value_t::object);
          if (!object) return std::unexpected(ParseError{Kind::recursion_limit, "recursion limit exceeded"});
          token = scanner_.next();
          if (token == Token::end_object) break;
          if (token != Token::string) return refuse(Wanted::key, token);
          if (!key(*object)) return std::unexpected(std::move(error_));
          if ((token = scanner_.next()) != Token::name_separator) return refuse(Wanted::separator, token);
          stack_.push_back(object);
          token = scanner_.next();
          continue;
        }
        case Token::begin_array: {
          Value* array = open(Value::value_t::array);
          if (!array) return std::unexpected(ParseError{Kind::recursion_limit, "recursion limit exceeded"});
          token = scanner_.next();
          if (token == Token::end_array) break;
          stack_.push_back(array);
          continue;
        }
        case Token::string:
          put(Value(std::move(scanner_.string())));
          break;
        case Token::number_unsigned:
          put(Value(scanner_.unsigned_value()));
          break;
        case Token::number_integer:
          put(Value(scanner_.integer_value()));
          break;
        case Token::number_float:
          if (!std::isfinite(scanner_.float_value()))
            return std::unexpected(located(Kind::number_out_of_range, "number out of range", text_, scanner_.place()));
          put(Value(scanner_.float_value()));
          break;
        case Token::literal_true:
          put(Value(true));
          break;
        case Token::literal_false:
          put(Value(false));
          break;
        case Token::literal_null:
          put(Value(nullptr));
          break;
        default:
          return refuse(Wanted::value, token);
      }
      // A value is complete: next is what follows it in the container that
      // holds it, or the end of the text.
      for (;;) {
        if (stack_.empty()) return end();
        Value& holder = *stack_.back();
        token = scanner_.next();
        if (holder.is_array()) {
          if (token == Token::value_separator) {
            token = scanner_.next();
            break;
          }
          if (token != Token::end_array) return refuse(Wanted::array_next, token);
          stack_.pop_back();
          continue;
        }
        if (token == Token::value_separator) {
          if ((token = scanner_.next()) != Token::string) return refuse(Wanted::key, token);
          if (!key(holder)) return std::unexpected(std::move(error_));
          if ((token = scanner_.next()) != Token::name_separator) return refuse(Wanted::separator, token);
          token = scanner_.next();
          break;
        }
        if (token != Token::end_object) return refuse(Wanted::object_next, token);
        stack_.pop_back();
      }
    }
  }

 private:
  std::expected<Value, ParseError> end() {
    const Token token = scanner_.next();
    // A NUL byte ends nlohmann's text but not this one's: whatever follows
    // it would be let through.
    if (token == Token::end_of_input && !scanner_.ended_at_nul()) return std::move(root_);
    return refuse(Wanted::end, token);
  }

  std::unexpected<ParseError> refuse(Wanted wanted, Token token) {
    const auto [kind, text] = words(wanted, token, scanner_.fault());
    return std::unexpected(located(kind, text, text_, scanner_.place()));
  }

  Value* put(Value&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& holder = *stack_.back();
    if (holder.is_array()) {
      auto& array = holder.get_ref<Value::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  // The container is put in place even when it is empty; its holder is not
  // touched again until it is closed, so the pointer into the holder's
  // storage stays valid while it is open.
  Value* open(Value::value_t type) {
    if (stack_.size() >= options_.max_depth) return nullptr;
    return put(Value(type));
  }

  bool key(Value& object) {
    auto& members = object.get_ref<Value::object_t&>();
    auto [it, inserted] = members.try_emplace(std::move(scanner_.string()));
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

  std::string_view text_;
  Scanner scanner_;
  const ParseOptions& options_;
  Value root_;
  std::vector<Value*> stack_;
  Value* slot_ = nullptr;
  ParseError error_;
};

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, ParseOptions options) {
  // JSON text has no byte order mark. Where nlohmann would take one, a
  // whole one is refused at its first byte, and a broken one where it
  // breaks off.
  if (text.starts_with('\xEF')) {
    std::size_t place = 1;
    if (!text.starts_with("\xEF\xBB\xBF")) place = text.starts_with("\xEF\xBB") ? 3 : 2;
    return std::unexpected(located(Kind::syntax, "expected value", text, place));
  }
  return Reader(text, options).read();
}

}  // namespace tarno::json
