// Parse rules come from users and from other devices through the sync. The
// input is an expression, a template, a JSON field name and a line, split
// at the first three NUL bytes: compiling refuses what it cannot use, and a
// rule it makes formats any line within the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/core/logs/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    const auto nul = rest.find('\0');
    parts[i] = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  parts[3] = rest;
  namespace format = tarno::core::logs::format;
  const auto rule = format::Rule::compile(parts[0], parts[1], parts[2]);
  if (!rule) {
    if (rule.error().code != "invalid_pattern" && rule.error().code != "invalid_template") std::abort();
    return 0;
  }
  const auto out = rule->format(parts[3]);
  if (out.matched && !rule->parts().empty() && out.text.size() > format::kMaxFormattedBytes) std::abort();
  if (!out.matched && out.text != parts[3]) std::abort();
  return 0;
}
