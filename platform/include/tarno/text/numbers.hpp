#pragma once
// Numbers read from text that other programs write.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarno::text {

// An unsigned 64-bit decimal, the whole text, with an optional leading "+".
inline std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tarno::text
