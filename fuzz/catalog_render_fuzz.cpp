// The renderer takes templates from the catalog and arguments from anywhere
// (file names, peer texts); neither may make it misbehave.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/protocol/localization.hpp"

namespace loc = tarno::protocol::localization;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Input layout: template, then arguments, separated by NUL bytes.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      parts.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string text = parts.front();
  std::vector<std::string> args(parts.begin() + 1, parts.end());

  std::string rendered = loc::render(text, args);
  // Without arguments nothing may change.
  if (loc::render(text, {}) != text) __builtin_trap();
  (void)rendered;

  // The same input as a key: known or not, message() must hold together.
  auto m = loc::message(text, args);
  if (m.key != text) __builtin_trap();
  if (!loc::english_text(text) && m.fallback != rendered) __builtin_trap();
  (void)loc::write(m);
  return 0;
}
