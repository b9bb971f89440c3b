// Compiling a parser into a rule, and formatting a line with it.
#include <re2/re2.h>

#include <array>
#include <mutex>

#include "tarno/core/logs/errors.hpp"
#include "tarno/core/logs/format.hpp"
#include "tarno/core/logs/records.hpp"
#include "tarno/json/parse.hpp"

namespace tarno::core::logs::format {

namespace {

// Also the answer for expressions, templates and field names beyond their size limits, not just
// for a pattern that fails to compile.
protocol::RpcError pattern_error() { return log_error("invalid_pattern", "log.error.pattern"); }
protocol::RpcError template_error() { return log_error("invalid_template", "log.error.template"); }

bool placeholder_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool placeholder_char(char c) { return placeholder_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// The next match of %\{([A-Za-z_][A-Za-z0-9_.-]*)\} at or after `from`:
// its start, its end and the name.
struct Placeholder {
  // `start` is the offset of "%", `end` is one past "}", and `name` is a view into the scanned
  // text, so that text must outlive it.
  std::size_t start;
  std::size_t end;
  std::string_view name;
};
std::optional<Placeholder> next_placeholder(std::string_view text, std::size_t from) {
  // After a failed candidate the search resumes one character on, so an inner placeholder is still
  // found: in "%{%{a}" the result has start 2, end 6 and name "a".
  for (std::size_t i = text.find("%{", from); i != std::string_view::npos; i = text.find("%{", i + 1)) {
    std::size_t j = i + 2;
    if (j >= text.size() || !placeholder_start(text[j])) continue;
    while (j < text.size() && placeholder_char(text[j])) ++j;
    if (j < text.size() && text[j] == '}') return Placeholder{i, j + 1, text.substr(i + 2, j - i - 2)};
  }
  return std::nullopt;
}

// The text of a JSON object line's string member, trailing CR and LF gone.
std::optional<std::string> json_member_text(std::string_view line, std::string_view field) {
  // Bad JSON, a value that is no object and a missing or non-string member all give the same empty
  // result, which Rule::format treats as no match.
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find(field);
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

// Appends `piece` within the room left; false once something was cut.
bool append_within(std::string& out, std::string_view piece) {
  if (out.size() + piece.size() <= kMaxFormattedBytes) {
    out.append(piece);
    return true;
  }
  // Reached only when the piece is longer than the room left. The caller stops on false, so no
  // later part is appended after a cut one.
  out += limited_text(piece, kMaxFormattedBytes - out.size());
  return false;
}

}  // namespace

// Checks the limits, compiles the grok text, then splits the template into literal and field
// parts. A rule is returned only if every placeholder names an alias that the expression captures.
std::expected<Rule, protocol::RpcError> Rule::compile(std::string_view expression, std::string_view template_text,
                                                      std::string_view json_field) {
  // Tested before any expansion work. These refusals carry no detail text, unlike the grok errors
  // below.
  if (trim_space(expression).empty() || expression.size() > kMaxExpressionBytes ||
      expression.find('\0') != std::string_view::npos || template_text.size() > kMaxTemplateBytes ||
      json_field.size() > kMaxJsonFieldBytes)
    return std::unexpected(pattern_error());
  auto pattern = compile_grok(expression);
  if (!pattern)
    return std::unexpected(LogError::detail(pattern_error(), limited_text(pattern.error(), kMaxDetailBytes)));
  std::vector<Part> parts;
  // Text between placeholders. A "%{" left in it belongs to a malformed placeholder such as
  // "%{1}", and the template is refused instead of printing it literally.
  const auto literal = [&](std::string_view text) -> bool {
    if (text.empty()) return true;
    if (text.find("%{") != std::string_view::npos) return false;
    parts.push_back(Part{false, std::string(text), 0});
    return true;
  };
  std::size_t at = 0;
  // "%{a} - %{b}" becomes three parts: field a, the literal " - ", field b. `at` moves past each
  // placeholder, so the remaining tail is handled after the loop.
  while (auto found = next_placeholder(template_text, at)) {
    if (!literal(template_text.substr(at, found->start - at))) return std::unexpected(template_error());
    const auto& names = pattern->names();
    const auto it = std::find(names.begin(), names.end(), found->name);
    if (it == names.end()) return std::unexpected(LogError::detail(template_error(), std::string(found->name)));
    // The field keeps its index into the pattern's names, which is also its index into the group
    // lists, so formatting needs no lookup by name.
    parts.push_back(Part{true, std::string(found->name), static_cast<std::size_t>(it - names.begin())});
    at = found->end;
  }
  if (!literal(template_text.substr(at))) return std::unexpected(template_error());
  Rule rule(std::move(parts), std::string(json_field), std::move(*pattern));
  // The pattern was moved into the rule above, so its names have to be read from there.
  const auto& names = rule.pattern_.names();
  if (const auto it = std::find(names.begin(), names.end(), "level"); it != names.end())
    rule.level_ = static_cast<int>(it - names.begin());
  return rule;
}

std::expected<Rule, protocol::RpcError> Rule::from_parser(const Parser& parser) {
  return compile(parser.pattern, parser.template_text, parser.json_field);
}

// Matches the line, or the text of one JSON member if the rule names one, and fills the template
// from the captures. On no match the original line is returned whole, even when only a member was
// tested.
Formatted Rule::format(std::string_view line) const {
  std::optional<std::string> member;
  if (!json_field_.empty()) {
    member = json_member_text(line, json_field_);
    if (!member) return Formatted{std::string(line), std::nullopt, false};
  }
  // The captured pieces are views into this subject, so `member` must live until the output is
  // built.
  const std::string_view subject = member ? std::string_view(*member) : line;
  const RE2& regex = *pattern_.regex_;
  // One more than the groups, because slot 0 receives the whole match. Up to 31 groups therefore
  // fit the fixed array.
  const int count = regex.NumberOfCapturingGroups() + 1;
  // Lines are matched far more often than rules are made; a small fixed
  // array spares the allocation for the usual handful of groups.
  std::array<re2::StringPiece, 32> fixed;
  std::vector<re2::StringPiece> many;
  re2::StringPiece* groups = fixed.data();
  if (count > static_cast<int>(fixed.size())) {
    many.resize(static_cast<std::size_t>(count));
    groups = many.data();
  }
  // An unanchored search is enough, since the compiled expression carries its own anchors at both
  // ends.
  if (!regex.Match(re2::StringPiece(subject.data(), subject.size()), 0, subject.size(), RE2::UNANCHORED, groups, count))
    return Formatted{std::string(line), std::nullopt, false};
  // An alias may stand in several alternatives; the first of its groups that took part supplies
  // the text. A null pointer marks a group that took no part, which differs from one that matched
  // empty text.
  const auto captured = [&](std::size_t index) -> std::string_view {
    for (int group : pattern_.groups_[index]) {
      const auto& piece = groups[group];
      if (piece.data() != nullptr) return std::string_view(piece.data(), piece.size());
    }
    return {};
  };
  Formatted out;
  out.matched = true;
  if (parts_.empty()) {
    // An empty template keeps the full original line, even if the match ran on a JSON member.
    out.text.assign(line);
  } else {
    // The sum only sizes the reservation, capped at the output limit; append_within enforces the
    // limit itself.
    std::size_t total = 0;
    for (const auto& part : parts_) total += part.field ? captured(part.index).size() : part.text.size();
    out.text.reserve(std::min(total, kMaxFormattedBytes));
    for (const auto& part : parts_)
      if (!append_within(out.text, part.field ? captured(part.index) : std::string_view(part.text))) break;
  }
  // The level is set only if a "level" group took part and level() knows its word: a captured
  // "warning" gives "WARN".
  if (level_ >= 0) {
    bool took_part = false;
    for (int group : pattern_.groups_[static_cast<std::size_t>(level_)])
      if (groups[group].data() != nullptr) took_part = true;
    if (took_part) out.level = level(captured(static_cast<std::size_t>(level_)));
  }
  return out;
}

// Row 0 is the one auto_rule compiles, so it must stay first and must compile. Each template may
// name only aliases its pattern captures, including those inside definitions, such as "program"
// from SYSLOGBASE.
const Builtin BUILTINS[3] = {
    {"simple", "log.parser.simple",
     R"(%{TIMESTAMP_ISO8601:timestamp}\s+\[?%{LOGLEVEL:level}\]?\s+%{GREEDYDATA:message})",
     "%{timestamp}  %{level}  %{message}"},
    {"syslog", "log.parser.syslog", R"(%{SYSLOGBASE}\s*%{GREEDYDATA:message})", "%{timestamp}  %{program}  %{message}"},
    {"access", "log.parser.access",
     R"(%{IPORHOST:client} %{NOTSPACE} %{NOTSPACE} \[%{HTTPDATE:timestamp}\] "%{WORD:method} %{NOTSPACE:path} HTTP/%{NUMBER:version}" %{INT:status} %{NOTSPACE:bytes}(?: %{GREEDYDATA})?)",
     "%{timestamp}  %{method}  %{path}  %{status}"},
};

namespace builtin_rule {

// Compiled together on the first call and shared from then on. A row that does not compile is left
// out of the map, so a lookup has to allow for a missing id.
const std::map<std::string, SharedRule, std::less<>>& RULES() {
  static const auto rules = [] {
    std::map<std::string, SharedRule, std::less<>> out;
    for (const auto& row : BUILTINS)
      if (auto rule = Rule::compile(row.pattern, row.template_text, ""))
        out.emplace(std::string(row.id), std::make_shared<const Rule>(std::move(*rule)));
    return out;
  }();
  return rules;
}

}  // namespace builtin_rule

const Rule& auto_rule() {
  static const Rule rule = *Rule::compile(BUILTINS[0].pattern, BUILTINS[0].template_text, "");
  return rule;
}

}  // namespace tarno::core::logs::format
