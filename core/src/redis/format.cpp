/*
 * Renders raw Redis values for display and checks JSON text. A small tokenizer validates the text
 * and reports the byte offset of a failure; node() then walks the accepted text once more to build
 * an indented copy and a tree together. Scalars are taken from the source text and not converted
 * to numbers, so long or unusual numbers keep their digits. request() combines these views with
 * plain text and hex, and validate_json() turns the offset into a line and column.
 */
#include "tarno/core/redis/format.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/core/redis/errors.hpp"
#include "tarno/json/write.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::redis {

using nlohmann::json;
using protocol::RpcError;
namespace json_text = tarno::json;

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
// Applies to the base64 text, which holds three bytes in four characters, so roughly 786432 bytes
// once decoded.
constexpr std::size_t kMaxInputChars = 1'048'576;

// The parameter is unsigned so that bytes from 0x80 up give an index from 0 to 15 and not a
// negative one.
void hex_pair(std::string& out, unsigned char byte) {
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

std::string spaced_hex(std::string_view bytes, std::size_t limit) {
  std::string out;
  const std::size_t shown = std::min(bytes.size(), limit);
  // Each byte takes two digits and at most one space; the spare room covers the ellipsis that
  // display_bytes() may add.
  out.reserve(shown * 3 + 3);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ' ';
    hex_pair(out, static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

// ---- The JSON tokenizer ----
//
// Positions are byte offsets into the text; a failure carries the offset
// where reading stopped (the text's length for a text that ended early).

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

using Scan = std::expected<std::size_t, std::size_t>;

// s[i] is the opening quote.
Scan skip_string(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  ++i;
  while (true) {
    if (i >= n) return std::unexpected(n);
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    // JSON requires control characters inside a string to be escaped.
    if (c < 0x20) return std::unexpected(i);
    if (c == '\\') {
      if (++i >= n) return std::unexpected(n);
      const char e = s[i];
      if (e == 'u') {
        // i stands on the u here, so the four digits are at i + 1 to i + 4 and the step of 5 lands
        // just after them.
        for (int k = 1; k <= 4; ++k) {
          if (i + k >= n) return std::unexpected(n);
          if (!is_hex(s[i + k])) return std::unexpected(i + k);
        }
        i += 5;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        ++i;
      } else {
        return std::unexpected(i);
      }
    } else if (c >= 0x80) {
      // Decoding one whole character at a time makes a bad sequence fail at its first byte.
      const auto step = text::utf8::decode(s, i);
      if (step.code == text::utf8::kInvalid) return std::unexpected(i);
      i += step.length;
    } else {
      ++i;
    }
  }
}

// s[i] must be a minus sign or a digit. The scan stops where the number's grammar ends, so for
// "01" it returns the offset after the 0 and the caller rejects the 1.
Scan skip_number(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  // Requires at least one digit, which is what makes "-", "1." and "1e+" fail.
  auto digits = [&](std::size_t at) -> Scan {
    if (at >= n) return std::unexpected(n);
    if (!is_digit(s[at])) return std::unexpected(at);
    while (at < n && is_digit(s[at])) ++at;
    return at;
  };
  if (s[i] == '-') ++i;
  if (i >= n) return std::unexpected(n);
  if (s[i] == '0') {
    ++i;
  } else {
    auto end = digits(i);
    if (!end) return end;
    i = *end;
  }
  if (i < n && s[i] == '.') {
    auto end = digits(i + 1);
    if (!end) return end;
    i = *end;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    auto end = digits(i);
    if (!end) return end;
    i = *end;
  }
  return i;
}

// i must be inside the text. A cut-off word such as "nul" fails at the end of the text, while
// "nulx" fails at offset 3.
Scan skip_scalar(std::string_view s, std::size_t i) {
  const char c = s[i];
  if (c == '"') return skip_string(s, i);
  if (c == '-' || is_digit(c)) return skip_number(s, i);
  for (std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    if (c != word[0]) continue;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i + k >= s.size()) return std::unexpected(s.size());
      if (s[i + k] != word[k]) return std::unexpected(i + k);
    }
    return i + word.size();
  }
  return std::unexpected(i);
}

// One value starting at or after white space at i; the offset after it.
// Nesting is kept on an explicit stack, so depth costs no native stack.
Scan skip_value(std::string_view s, std::size_t i) {
  enum class Next { value, key, after };
  const std::size_t n = s.size();
  // Holds the opening bracket of each container not yet closed; its last entry decides what may
  // follow a value.
  std::vector<char> open;
  Next next = Next::value;
  while (true) {
    i = skip_space(s, i);
    if (next == Next::value) {
      if (i >= n) return std::unexpected(n);
      if (s[i] == '{' || s[i] == '[') {
        const char kind = s[i];
        open.push_back(kind);
        i = skip_space(s, i + 1);
        // An empty container is accepted here, straight after its opening bracket, and nowhere
        // else. In "[1,]" the bracket after the comma is therefore read as a value and fails at
        // offset 3.
        if (i < n && s[i] == (kind == '{' ? '}' : ']')) {
          open.pop_back();
          ++i;
          next = Next::after;
        } else {
          next = kind == '{' ? Next::key : Next::value;
        }
        continue;
      }
      auto end = skip_scalar(s, i);
      if (!end) return end;
      i = *end;
      next = Next::after;
    } else if (next == Next::key) {
      if (i >= n) return std::unexpected(n);
      if (s[i] != '"') return std::unexpected(i);
      auto end = skip_string(s, i);
      if (!end) return end;
      i = skip_space(s, *end);
      if (i >= n) return std::unexpected(n);
      if (s[i] != ':') return std::unexpected(i);
      ++i;
      next = Next::value;
    } else {
      // Tested before the end of the text, because with no container open the value is complete
      // and needs nothing after it.
      if (open.empty()) return i;
      if (i >= n) return std::unexpected(n);
      if (s[i] == ',') {
        ++i;
        next = open.back() == '{' ? Next::key : Next::value;
      } else if (s[i] == (open.back() == '{' ? '}' : ']')) {
        ++i;
        open.pop_back();
      } else {
        return std::unexpected(i);
      }
    }
  }
}

// The whole text as one value with white space around it.
Scan whole_value(std::string_view s) {
  auto end = skip_value(s, 0);
  if (!end) return end;
  const std::size_t rest = skip_space(s, *end);
  if (rest != s.size()) return std::unexpected(rest);
  return rest;
}

// ---- The tree ----

struct Child {
  std::string name;
  std::string_view raw;
};

// The members or elements of a valid container text.
std::optional<std::vector<Child>> children(std::string_view raw) {
  // raw must start with the bracket of a container that the tokenizer has accepted. Elements of an
  // array are named "[0]", "[1]" and so on, and repeated member names are all kept, in their
  // order.
  std::vector<Child> out;
  const bool object = raw[0] == '{';
  std::size_t i = skip_space(raw, 1);
  if (i < raw.size() && (raw[i] == '}' || raw[i] == ']')) return out;
  for (std::size_t index = 0;; ++index) {
    i = skip_space(raw, i);
    std::string name;
    if (object) {
      auto end = skip_string(raw, i);
      if (!end) return std::nullopt;
      try {
        name = json::parse(raw.substr(i, *end - i)).get<std::string>();
      } catch (const json::exception&) {
        return std::nullopt;
      }
      i = skip_space(raw, *end);
      if (i >= raw.size() || raw[i] != ':') return std::nullopt;
      i = skip_space(raw, i + 1);
    } else {
      name = '[';
      name += std::to_string(index);
      name += ']';
    }
    auto end = skip_value(raw, i);
    if (!end) return std::nullopt;
    out.push_back({std::move(name), raw.substr(i, *end - i)});
    i = skip_space(raw, *end);
    if (i >= raw.size()) return std::nullopt;
    if (raw[i] == ',') {
      ++i;
      continue;
    }
    return out;
  }
}

// Recursion here is bounded by kMaxDepth: a deeper node fails first.
std::optional<json> node(std::string_view raw, std::string name, std::size_t depth, std::size_t& budget,
                         std::string& out) {
  // The budget is shared by reference across the whole tree and counts nodes, while the depth
  // starts at 0 for the root. A failure anywhere ends the whole walk and leaves out half written,
  // so the caller must discard it.
  if (depth > format::kMaxDepth || budget == 0 || raw.empty()) return std::nullopt;
  --budget;
  const char first = raw[0];
  if (first != '[' && first != '{') {
    out += raw;
    return json{{"name", std::move(name)}, {"kind", "scalar"}, {"value", std::string(raw)}};
  }
  auto items = children(raw);
  if (!items) return std::nullopt;
  out += first;
  json nodes = json::array();
  bool any = false;
  for (auto& item : *items) {
    // The line break is written before each item and again after the last, so an empty container
    // stays as [] or {} on one line.
    out += any ? ",\n" : "\n";
    any = true;
    out.append(2 * (depth + 1), ' ');
    if (first == '{') {
      // Has to come before the recursive call, which moves the name away.
      json_text::write_string(out, item.name);
      out += ": ";
    }
    auto child = node(item.raw, std::move(item.name), depth + 1, budget, out);
    if (!child) return std::nullopt;
    nodes.push_back(std::move(*child));
  }
  if (any) {
    out += '\n';
    out.append(2 * depth, ' ');
  }
  out += first == '[' ? ']' : '}';
  return json{{"name", std::move(name)}, {"kind", first == '[' ? "array" : "object"}, {"children", std::move(nodes)}};
}

}  // namespace

std::string display_bytes(std::string_view bytes) {
  if (!text::utf8::valid(bytes)) {
    // Bytes that are not UTF-8 are shown as hex, with an ellipsis if more than 40 exist.
    std::string out = spaced_hex(bytes, 40);
    if (bytes.size() > 40) out += "\u2026";
    return out;
  }
  static constexpr char kLower[] = "0123456789abcdef";
  std::string out;
  std::size_t i = 0;
  // The limit counts characters, not bytes, so a multi-byte character is never cut in two.
  for (std::size_t count = 0; count < 256 && i < bytes.size(); ++count) {
    const std::size_t start = i;
    const char32_t c = text::utf8::next_scalar(bytes, i);
    if (!text::utf8::is_control(c)) {
      out.append(bytes.substr(start, i - start));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\u{";
      std::string digits;
      for (char32_t v = c;; v >>= 4) {
        digits.insert(digits.begin(), kLower[v & 0xF]);
        if (v < 16) break;
      }
      out += digits;
      out += '}';
    }
  }
  return out;
}

json bytes_info(std::string_view bytes) {
  return json{{"bytes", text::base64::encode(bytes)}, {"display", display_bytes(bytes)}};
}

std::expected<std::string, RpcError> input_bytes(const json& params, std::string_view name) {
  if (!params.is_object()) return std::unexpected(input());
  auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return std::unexpected(input());
  const auto& text = it->get_ref<const std::string&>();
  // Checked before decoding, so oversized text costs no decoding work.
  if (text.size() > kMaxInputChars) return std::unexpected(input());
  auto decoded = text::base64::decode(text);
  if (!decoded) return std::unexpected(input());
  return std::string(decoded->begin(), decoded->end());
}

std::expected<json, RpcError> format_value(const json& params) { return format::request(params); }

namespace format {

std::expected<json, RpcError> request(const json& params) {
  auto value = input_bytes(params, "value");
  if (!value) {
    // Reached when "value" is missing or refused: a "text" string is then taken as it is, without
    // base64, and "bytes" is the last choice. contains() has to come first because indexing a
    // const object with a missing key is undefined.
    const json* text = params.is_object() && params.contains("text") ? &params["text"] : nullptr;
    if (text && text->is_string())
      value = text->get<std::string>();
    else
      value = input_bytes(params, "bytes");
  }
  if (!value) return std::unexpected(std::move(value.error()));
  const std::string& bytes = *value;
  if (bytes.size() > kMaxValueBytes) return std::unexpected(input());
  const bool truncated = params.is_object() && params.contains("truncated") && params["truncated"] == true;
  const bool utf8 = text::utf8::valid(bytes);

  json result = {{"text", nullptr}, {"hex", spaced_hex(bytes, bytes.size())}, {"json", nullptr}, {"tree", nullptr}};
  if (utf8) result["text"] = bytes;
  // A truncated value is not read as JSON because the part that is left can be valid by accident:
  // 12345 cut to 123 would show a wrong number.
  if (utf8 && !truncated && whole_value(bytes)) {
    const std::size_t begin = skip_space(bytes, 0);
    const std::size_t end = *skip_value(bytes, begin);
    std::size_t budget = kMaxNodes;
    std::string out;
    // If the value is too deep or has too many nodes, json and tree stay null while text and hex
    // are still returned.
    if (auto root = node(std::string_view(bytes).substr(begin, end - begin), "", 0, budget, out)) {
      result["json"] = std::move(out);
      result["tree"] = std::move(*root);
    }
  }
  return result;
}

std::expected<void, RpcError> validate_json(std::string_view bytes) {
  auto whole = whole_value(bytes);
  if (whole) return {};
  const std::size_t at = whole.error();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at && i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // A text that ended early stops after its last byte; a wrong byte is
  // counted as read.
  const std::size_t column = at >= bytes.size() ? bytes.size() - line_start : at - line_start + 1;
  return std::unexpected(problem("redis_json_invalid", "core.redis.invalid_json")
                             .with_data(json{
                                 {"line", line},
                                 {"column", column},
                             }));
}

}  // namespace format
}  // namespace tarno::core::redis
