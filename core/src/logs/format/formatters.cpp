// The formatters without a rule: JSON lines, Logcat lines, the level table,
// the level word's position, and the choice a read makes for a line.
#include <atomic>
#include <cstring>

#include "tarno/core/logs/format.hpp"
#include "tarno/core/logs/records.hpp"
#include "tarno/json/parse.hpp"

namespace tarno::core::logs::format {

namespace {

// Null stands for the real parser. It is atomic because a test may swap it while other threads
// format lines.
std::atomic<ThreadtimeParser> test_parser{nullptr};

// The shared answer for a line no format fits: the text unchanged, no level, and matched false so
// that a caller can try something else.
Formatted unmatched(std::string_view line) { return Formatted{std::string(line), std::nullopt, false}; }

// Order of the names is priority, and a member that is not a string is passed over: {"timestamp":
// 5, "time": "x"} yields "x". The pointer refers into `object` and dies with it.
const std::string* first_string(const json::Value& object, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const auto it = object.find(name);
    if (it != object.end() && it->is_string()) return &it->get_ref<const std::string&>();
  }
  return nullptr;
}

bool word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool equal_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void set_threadtime_parser_for_testing(ThreadtimeParser parser) { test_parser.store(parser); }

android::LogcatEntry threadtime(std::string_view line) {
  // Loaded once, so the pointer tested is the pointer called even if it is swapped in between.
  if (const auto parser = test_parser.load()) return parser(line);
  return android::parse_threadtime(line);
}

// Trims and upper-cases the word, in ASCII only, then needs an exact table entry: " warning "
// gives "WARN", while "warnings" gives nothing.
std::optional<std::string> level(std::string_view word) {
  std::string upper = trim_space(word);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"TRC", "TRACE"},    {"TRACE", "TRACE"}, {"DBG", "DEBUG"},        {"DEBUG", "DEBUG"},    {"INF", "INFO"},
      {"INFO", "INFO"},    {"NOTICE", "INFO"}, {"INFORMATION", "INFO"}, {"WRN", "WARN"},       {"WARN", "WARN"},
      {"WARNING", "WARN"}, {"ERR", "ERROR"},   {"ERROR", "ERROR"},      {"SEVERE", "ERROR"},   {"CRIT", "FATAL"},
      {"FATAL", "FATAL"},  {"ALERT", "FATAL"}, {"EMERG", "FATAL"},      {"CRITICAL", "FATAL"}, {"EMERGENCY", "FATAL"},
  };
  for (const auto& [from, to] : table)
    if (upper == from) return std::string(to);
  return std::nullopt;
}

// Returns the start and one-past-end byte offsets of the first whole word equal to `level`,
// ignoring ASCII case. In "INFO2 info" with level "INFO", the run at 0 is refused because "2"
// follows it, and the result is {6, 10}.
std::optional<std::pair<std::size_t, std::size_t>> severity_span(std::string_view text, std::string_view level) {
  std::size_t i = 0;
  while (i < text.size()) {
    // A letter right after a word character lies inside a word, as the "E" of "my_ERROR" does, so
    // no match may start there.
    if (!letter(text[i]) || (i > 0 && word_char(text[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && letter(text[end])) ++end;
    // A run of letters followed by a digit or "_" has no boundary at its end.
    if ((end == text.size() || !word_char(text[end])) && equal_ascii_case(text.substr(i, end - i), level))
      return std::pair{i, end};
    i = end;
  }
  return std::nullopt;
}

Formatted json(std::string_view line) {
  // Looking at the first visible character spares plain text lines a full JSON parse.
  const auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || line[first] != '{') return unmatched(line);
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return unmatched(line);
  // These three point into `parsed`, which must stay alive and unchanged until the text is built.
  const auto* timestamp = first_string(*parsed, {"timestamp", "time", "ts", "@timestamp"});
  const auto* level_text = first_string(*parsed, {"level", "severity", "log.level"});
  const auto* message = first_string(*parsed, {"message", "msg", "log"});
  Formatted out;
  out.matched = true;
  std::string text;
  if (message) {
    for (const auto* piece : {timestamp, level_text, message}) {
      if (!piece) continue;
      if (!text.empty()) text += "  ";
      text += *piece;
    }
  } else {
    // Without a message there is no one-line form, so the whole object is printed with an indent
    // of two, and its timestamp and level are not put in front.
    text = parsed->dump(2);
  }
  out.text = limited_text(text, kMaxFormattedBytes);
  // An unknown level word leaves the level empty, yet the line still counts as matched.
  if (level_text) out.level = level(*level_text);
  return out;
}

Formatted android(std::string_view line) {
  const auto entry = threadtime(line);
  const char* name = nullptr;
  switch (entry.priority) {
    case android::LogPriority::verbose:
      name = "TRACE";
      break;
    case android::LogPriority::debug:
      name = "DEBUG";
      break;
    case android::LogPriority::info:
      name = "INFO";
      break;
    case android::LogPriority::warn:
      name = "WARN";
      break;
    case android::LogPriority::error:
      name = "ERROR";
      break;
    case android::LogPriority::fatal:
      name = "FATAL";
      break;
    // This is how a line that is not in threadtime form shows itself. Every other case sets
    // `name`, which is used unchecked below.
    case android::LogPriority::unknown:
      return unmatched(line);
  }
  Formatted out;
  out.matched = true;
  out.level = name;
  // A missing timestamp or tag becomes empty text, but its separators stay, so the columns keep
  // their order.
  out.text = entry.timestamp.value_or("");
  out.text += "  ";
  out.text += name;
  out.text += "  ";
  out.text += entry.tag.value_or("");
  out.text += "  ";
  out.text += entry.message;
  return out;
}

// A compiled rule wins over the parser name. With "auto", an Android target gets only the Logcat
// reading; other targets try JSON first and then the built-in rule. A parser name not handled here
// leaves the line as it is.
Formatted format_line(const Rule* rule, std::string_view parser, bool android_target, std::string_view line) {
  if (rule) return rule->format(line);
  if (parser == "json") return json(line);
  if (parser == "auto") {
    if (android_target) return android(line);
    auto parsed = json(line);
    if (parsed.matched) return parsed;
    return auto_rule().format(line);
  }
  return unmatched(line);
}

}  // namespace tarno::core::logs::format
