// Log lines are whatever a file or a device wrote. Every built-in rule, the
// JSON-line and automatic formatters and the level locator take any bytes
// without misbehaving and keep their limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/core/logs/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace format = tarno::core::logs::format;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto check = [&](const format::Formatted& out) {
    if (!out.matched && (out.text != line || out.level)) std::abort();
    if (out.level) {
      const auto span = format::severity_span(out.text, *out.level);
      if (span && (span->first >= span->second || span->second > out.text.size())) std::abort();
    }
  };
  for (const auto& [id, rule] : format::builtin_rule::RULES()) {
    const auto out = rule->format(line);
    check(out);
    if (out.matched && out.text.size() > format::kMaxFormattedBytes) std::abort();
  }
  check(format::json(line));
  check(format::format_line(nullptr, "auto", false, line));
  check(format::format_line(nullptr, "auto", true, line));
  (void)format::level(line);
  return 0;
}
