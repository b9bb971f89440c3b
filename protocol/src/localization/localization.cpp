/*
 * Looks up English texts by key and fills in their numbered placeholders, giving messages that
 * carry key, arguments and finished text together. message() finds the text in a catalog, parsed
 * from JSON on first use and then kept, and passes it to render(). Unknown keys and unusable
 * placeholders show up in the result as written instead of causing an error.
 */
#include "tarno/protocol/localization.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "tarno/protocol/localization_record.hpp"

namespace tarno::protocol::localization {
namespace detail {
// The extern is needed because a const at namespace scope otherwise has internal linkage.
extern const std::string_view kEnglishCatalogText;
}

namespace {

using Catalog = std::map<std::string, std::string, std::less<>>;

Catalog build_catalog() {
  Catalog catalog;
  try {
    auto parsed = nlohmann::json::parse(detail::kEnglishCatalogText);
    // A member that is not a string throws here too and ends in the same handler as a syntax
    // error.
    for (auto& [key, value] : parsed.items()) catalog.emplace(key, value.get<std::string>());
  } catch (const nlohmann::json::exception&) {
    // The text is part of the build; a broken one is a defect of the program.
    std::fputs("generated English messages must be valid\n", stderr);
    std::abort();
  }
  return catalog;
}

// The placeholder's inside counts as an index when it is decimal digits,
// optionally after one '+', that fit in a size_t.
std::optional<std::size_t> placeholder_index(std::string_view inside) {
  if (!inside.empty() && inside.front() == '+') inside.remove_prefix(1);
  if (inside.empty()) return std::nullopt;
  std::size_t value = 0;
  auto [end, error] = std::from_chars(inside.data(), inside.data() + inside.size(), value);
  // The end check refuses text such as "1a", where from_chars stops after the 1 without an error.
  if (error != std::errc{} || end != inside.data() + inside.size()) return std::nullopt;
  return value;
}

}  // namespace

const Catalog& english() {
  // Built once, even with several threads calling, and not changed afterwards, so the views that
  // english_text() returns stay valid.
  static const Catalog catalog = build_catalog();
  return catalog;
}

std::optional<std::string_view> english_text(std::string_view key) {
  const auto& catalog = english();
  if (auto it = catalog.find(key); it != catalog.end()) return std::string_view(it->second);
  return std::nullopt;
}

// With the arguments a and b, "{0} of {1}, {x}" becomes "a of b, {x}". Arguments go straight to
// the output and are not scanned again, so braces inside them are harmless to the result. There is
// no escape for braces: "{{0}}" is copied as it stands.
std::string render(std::string_view text, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    auto open = text.find('{');
    if (open == std::string_view::npos) {
      out.append(text);
      return out;
    }
    auto close = text.find('}', open + 1);
    if (close == std::string_view::npos) {
      out.append(text);
      return out;
    }
    out.append(text.substr(0, open));
    auto inside = text.substr(open + 1, close - open - 1);
    auto index = placeholder_index(inside);
    if (index && *index < args.size())
      out.append(args[*index]);
    else
      out.append(text.substr(open, close - open + 1));
    text.remove_prefix(close + 1);
  }
}

LocalizedMessage message(std::string_view key, std::vector<std::string> args) {
  // An unknown key serves as its own text, placeholders included.
  auto text = english_text(key).value_or(key);
  LocalizedMessage result{std::string(key), std::move(args), {}, std::nullopt};
  // Reads result.args because args was moved from on the line above.
  result.fallback = render(text, result.args);
  return result;
}

std::string LocalizedMessage::display() const {
  if (!context) return fallback;
  return *context + ": " + fallback;
}

namespace {
// Rust-style debug quoting, used only for diagnostics.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Only quotes and backslashes are escaped; line breaks and other control characters pass
    // through.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}
}  // namespace

std::string LocalizedMessage::debug() const {
  std::string out = "LocalizedMessage { key: " + debug_quoted(key) + ", args: [";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(args[i]);
  }
  out += "], fallback: " + debug_quoted(fallback) + ", context: ";
  out += context ? "Some(" + debug_quoted(*context) + ")" : std::string("None");
  out += " }";
  return out;
}

std::string write(const LocalizedMessage& m) { return json::write(m); }

nlohmann::json to_value(const LocalizedMessage& m) { return json::to_value(m); }

}  // namespace tarno::protocol::localization
