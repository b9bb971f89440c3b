// How an edited parser would format a few lines: a pasted sample, or the
// newest lines of a session.
#include "tarno/core/logs/errors.hpp"
#include "tarno/core/logs/logs.hpp"

namespace tarno::core::logs {

namespace {

constexpr std::size_t kMaxSampleBytes = 131072;
constexpr std::size_t kSampleLines = 20;
constexpr std::size_t kMaxSampleLineBytes = 16384;

// Cuts at most 20 lines. Blank lines count, but a final newline adds none: "a\r\n\r\nb\n" gives
// "a", "" and "b".
std::vector<std::string> sample_lines(std::string_view sample) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < sample.size() && lines.size() < kSampleLines) {
    auto end = sample.find('\n', at);
    std::string_view line = sample.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // The carriage return is removed only as part of a line ending; on a last line without a
    // newline it stays in the text.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(limited_text(line, kMaxSampleLineBytes));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return lines;
}

}  // namespace

// The parser is checked before any line is fetched, so a bad one fails even with nothing to
// format. A pasted sample wins over the session, and with neither the answer has a total of 0 and
// a null example.
Logs::Json Logs::preview(const Parser& parser, std::string_view sample, std::optional<std::string> session_id) {
  auto rule = format::Rule::from_parser(parser);
  if (!rule) return std::unexpected(std::move(rule.error()));
  std::vector<std::string> lines;
  if (!sample.empty()) {
    if (sample.size() > kMaxSampleBytes) return std::unexpected(log_error("invalid_input", "log.error.sample"));
    lines = sample_lines(sample);
  } else if (session_id) {
    auto found = session(*session_id);
    if (!found) return std::unexpected(std::move(found.error()));
    {
      // The lock covers only taking the lines out of the buffer; formatting below runs without it.
      std::lock_guard lock((*found)->buffer_mutex);
      lines = (*found)->buffer.samples(kSampleLines);
    }
    std::reverse(lines.begin(), lines.end());
  }
  std::uint64_t matched = 0;
  json::Value example = nullptr;
  json::Value unmatched = json::Value::array();
  for (const auto& line : lines) {
    auto formatted = rule->format(line);
    if (!formatted.matched) {
      unmatched.push_back(line);
      continue;
    }
    // The count is tested before it goes up, so only the first matching line becomes the example.
    // Every line ends up either in matched or in unmatched, so the two add up to total.
    if (matched++ == 0)
      example = json::Value{{"raw", line},
                            {"text", formatted.text},
                            {"level", formatted.level ? json::Value(*formatted.level) : json::Value(nullptr)}};
  }
  return json::Value{{"total", lines.size()},
                     {"matched", matched},
                     {"example", std::move(example)},
                     {"unmatched", std::move(unmatched)}};
}

}  // namespace tarno::core::logs
