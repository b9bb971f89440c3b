#pragma once
// Parse rules: a grok expression compiled (through RE2, so matching is
// linear in the line) into a rule with a display template, and the
// formatters that turn one log line into its display text and normalized
// level. Rules are immutable once compiled and may be shared by any number
// of threads; formatting never fails, it reports the line unmatched.
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarno/core/logs/android.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace re2 {
class RE2;
}

namespace tarno::core::logs {
struct Parser;
}

namespace tarno::core::logs::format {

inline constexpr std::size_t kMaxExpressionBytes = 4096;
inline constexpr std::size_t kMaxTemplateBytes = 4096;
inline constexpr std::size_t kMaxJsonFieldBytes = 256;
inline constexpr std::size_t kMaxFormattedBytes = 16384;
inline constexpr std::size_t kMaxDetailBytes = 500;

struct Formatted {
  std::string text;
  std::optional<std::string> level;  // TRACE, DEBUG, INFO, WARN, ERROR or FATAL
  bool matched = false;

  friend bool operator==(const Formatted&, const Formatted&) = default;
};

// A grok expression expanded into one anchored regular expression; only
// aliased references capture, each under its alias (an alias may be used
// more than once; the first group that took part gives its text).
class Pattern {
 public:
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;

  // The capture names in the order they first appear.
  const std::vector<std::string>& names() const { return names_; }
  bool has(std::string_view name) const;
  // The expanded regular expression.
  const std::string& expression() const;

 private:
  friend class Rule;
  friend std::expected<Pattern, std::string> compile_grok(std::string_view expression);
  Pattern() = default;
  std::unique_ptr<re2::RE2> regex_;
  std::vector<std::string> names_;
  // Per name, the group numbers (1-based) that capture under it.
  std::vector<std::vector<int>> groups_;
};

// Expands and compiles `\A(?:expression)\z`; the error is the expander's
// or RE2's message.
std::expected<Pattern, std::string> compile_grok(std::string_view expression);

class Rule {
 public:
  struct Part {
    bool field = false;
    std::string text;       // the literal, or the field name
    std::size_t index = 0;  // the field's position in the pattern's names
  };

  static std::expected<Rule, protocol::RpcError> compile(std::string_view expression, std::string_view template_text,
                                                         std::string_view json_field);
  static std::expected<Rule, protocol::RpcError> from_parser(const Parser& parser);

  Formatted format(std::string_view line) const;

  const std::vector<Part>& parts() const { return parts_; }
  const std::string& json_field() const { return json_field_; }
  const Pattern& pattern() const { return pattern_; }

 private:
  Rule(std::vector<Part> parts, std::string json_field, Pattern pattern)
      : parts_(std::move(parts)), json_field_(std::move(json_field)), pattern_(std::move(pattern)) {}
  std::vector<Part> parts_;
  std::string json_field_;
  Pattern pattern_;
  int level_ = -1;  // the index of the `level` name, if any
};

using SharedRule = std::shared_ptr<const Rule>;

// The built-in rules: id, label key, grok expression, template.
struct Builtin {
  std::string_view id;
  std::string_view label;
  std::string_view pattern;
  std::string_view template_text;
};
extern const Builtin BUILTINS[3];

namespace builtin_rule {
// Built-in id to compiled rule, built on first use.
const std::map<std::string, SharedRule, std::less<>>& RULES();
}  // namespace builtin_rule

// The automatic rule: the `simple` expression and template.
const Rule& auto_rule();

Formatted json(std::string_view line);
Formatted android(std::string_view line);
std::optional<std::string> level(std::string_view word);
// The byte range of the first ASCII-letter word equal to `level` ignoring
// ASCII case.
std::optional<std::pair<std::size_t, std::size_t>> severity_span(std::string_view text, std::string_view level);

// The formatter a read applies: a rule (user or built-in) when one is
// given, else by parser id ("json", "auto", anything else unmatched).
Formatted format_line(const Rule* rule, std::string_view parser, bool android_target, std::string_view line);

// Tests put a parser of their own behind the Logcat hook; none restores it.
using ThreadtimeParser = android::LogcatEntry (*)(std::string_view);
void set_threadtime_parser_for_testing(ThreadtimeParser parser);
android::LogcatEntry threadtime(std::string_view line);

}  // namespace tarno::core::logs::format
