#pragma once
// Reading the plain text columns that tmux, screen and ps print.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace tarno::core::service::remote_sessions {

inline constexpr std::string_view kSpace = " \t\n\r\f\v";

// Plain decimal: an optional "+", then digits only, within T.
template <class T>
std::optional<T> number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

inline std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

inline std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto start = s.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return out;
    s.remove_prefix(start);
    const auto end = s.find_first_of(kSpace);
    out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) return out;
    s.remove_prefix(end);
  }
}

}  // namespace tarno::core::service::remote_sessions
