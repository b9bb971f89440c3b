/*
 * Walks JSON text alongside a RecordShape and reports two things: a known field given twice in an
 * object, and an array with more elements than the record has fields. record() picks object() or
 * array() by the first byte, and both pass each value to member_value(), which goes down into the
 * lists and records the shape names and skips the rest. The methods share pos_, and each that
 * finds no error leaves it just past what it consumed. The first error ends the walk and is
 * returned unchanged through every level. The text must already be known to parse, since syntax is
 * not checked.
 */
#include "tarno/json/record_text.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/json/parse.hpp"

namespace tarno::json {
namespace {

// A walk over text that is known to be well-formed JSON, so only the
// structure is followed and nothing is checked again.
class Walker {
 public:
  explicit Walker(std::string_view text) : text_(text) {}

  std::optional<std::string> record(const RecordShape& shape) {
    skip_space();
    if (peek() == '{') return object(shape);
    if (peek() == '[') return array(shape);
    skip_value();
    return std::nullopt;
  }

 private:
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  // The string at pos_, decoded; pos_ ends after its closing quote.
  std::string string() {
    const std::size_t start = pos_++;
    bool escaped = false;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      if (text_[pos_] == '\\') {
        // A backslash takes the next byte with it, so an escaped quote does not end the string.
        escaped = true;
        ++pos_;
      }
      ++pos_;
    }
    ++pos_;
    const std::string_view quoted = text_.substr(start, pos_ - start);
    if (!escaped) return std::string(quoted.substr(1, quoted.size() - 2));
    auto value = parse(quoted);
    return value ? value->get<std::string>() : std::string();
  }

  void skip_value() {
    skip_space();
    const char c = peek();
    if (c == '"') {
      string();
      return;
    }
    if (c == '{' || c == '[') {
      // One count serves both kinds of bracket, as well-formed text pairs them. Strings are
      // stepped over whole, so a bracket inside one is not counted.
      int depth = 0;
      do {
        const char d = text_[pos_];
        if (d == '"') {
          string();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++pos_;
      } while (depth > 0 && pos_ < text_.size());
      return;
    }
    while (pos_ < text_.size() && std::string_view(",]} \t\n\r").find(text_[pos_]) == std::string_view::npos) ++pos_;
  }

  std::optional<std::string> list(const RecordShape& element) {
    skip_space();
    if (peek() != '[') {
      skip_value();
      return std::nullopt;
    }
    ++pos_;
    skip_space();
    while (peek() != ']') {
      if (auto error = record(element)) return error;
      skip_space();
      if (peek() == ',') ++pos_;
      skip_space();
    }
    ++pos_;
    return std::nullopt;
  }

  std::optional<std::string> member_value(const RecordShape& shape, std::size_t field) {
    // Both tables are indexed by field number and may be shorter than the fields or hold null; a
    // list entry is tried before a record entry.
    if (field < shape.lists.size() && shape.lists[field] != nullptr) return list(shape.lists[field]());
    if (field < shape.records.size() && shape.records[field] != nullptr) return record(shape.records[field]());
    skip_value();
    return std::nullopt;
  }

  std::optional<std::string> object(const RecordShape& shape) {
    std::vector<bool> seen(shape.fields.size(), false);
    ++pos_;
    skip_space();
    while (peek() != '}') {
      const std::string key = string();
      skip_space();
      ++pos_;  // the colon
      const auto it = std::find(shape.fields.begin(), shape.fields.end(), key);
      const std::size_t field = static_cast<std::size_t>(it - shape.fields.begin());
      // An unknown key gets the index fields.size(), so it is never marked and may repeat.
      if (field < seen.size()) {
        if (seen[field]) return "duplicate field `" + key + "`";
        seen[field] = true;
      }
      if (auto error = member_value(shape, field)) return error;
      skip_space();
      if (peek() == ',') ++pos_;
      skip_space();
    }
    ++pos_;
    return std::nullopt;
  }

  std::optional<std::string> array(const RecordShape& shape) {
    ++pos_;
    skip_space();
    std::size_t index = 0;
    while (peek() != ']') {
      // Checked before the element is read, so the place is its first byte: with two fields,
      // [1,2,3] fails at the 3, column 6. An array with too few elements passes.
      if (index == shape.fields.size()) return trailing();
      if (auto error = member_value(shape, index)) return error;
      ++index;
      skip_space();
      if (peek() == ',') ++pos_;
      skip_space();
    }
    ++pos_;
    return std::nullopt;
  }

  // Located as the strict reader locates its own errors: 1-based line, and
  // the 1-based column of the offending byte.
  std::string trailing() const {
    const auto before = text_.substr(0, pos_);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    return "trailing characters at line " + std::to_string(line) + " column " + std::to_string(pos_ + 1 - line_start);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> check_record_text(std::string_view text, const RecordShape& shape) {
  return Walker(text).record(shape);
}

}  // namespace tarno::json
