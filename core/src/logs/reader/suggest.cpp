// Which parser a file's last lines suggest to the source check.
#include <vector>

#include "logs/reader/reader.hpp"
#include "tarno/core/logs/format.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::logs::reader {

// Guesses a parser name from the newest non-blank lines, walking back from the end: "json" if all
// of them match the JSON format, "simple" if the automatic rule matches the newest one, and "text"
// otherwise or when there is no such line.
std::string suggest(std::string_view sample) {
  const std::string text = text::utf8::lossy(sample);
  std::vector<std::string_view> last;  // newest first, non-blank, at most 5
  std::string_view rest = text;
  while (!rest.empty() && last.size() < 5) {
    const std::size_t cut = rest.rfind('\n');
    std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    // For "a\nb\n" the first turn yields an empty line, which is skipped, then come "b" and "a".
    // Without a newline left, rest becomes empty and ends the loop.
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_space(line).empty()) continue;
    last.push_back(line);
  }
  if (last.empty()) return "text";
  bool all_json = true;
  for (const auto line : last) {
    if (!format::json(line).matched) {
      all_json = false;
      break;
    }
  }
  if (all_json) return "json";
  if (format::auto_rule().format(last.front()).matched) return "simple";
  return "text";
}

}  // namespace tarno::core::logs::reader
