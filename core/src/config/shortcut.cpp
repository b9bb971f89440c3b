/*
 * Turns a typed keyboard shortcut into one canonical spelling, or an error. normalize_shortcut
 * splits the text at "+", takes the last piece as the key and the others as modifiers, then writes
 * the modifiers in a fixed order. For example, " Shift + CMD+K" becomes "cmd+shift+k". Input that
 * merely lacks a part gets a different error from input that is wrong.
 */
#include "tarno/core/config/shortcut.hpp"

#include <array>
#include <vector>

namespace tarno::core::config {
namespace {

// The order here is the order of the output, and the index is the slot in held.
constexpr std::array<std::string_view, 4> kModifiers{"cmd", "shift", "ctrl", "alt"};

protocol::RpcError incomplete() {
  return protocol::RpcError::localized("invalid_input", "core.a.shortcut.needs.a.modifier.and.2276aebc");
}
protocol::RpcError malformed() {
  return protocol::RpcError::localized("invalid_input", "core.shortcut.format.cmd.shift.ctrl.alt.88a53f59");
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lower_trimmed(std::string_view part) {
  while (!part.empty() && ascii_space(part.front())) part.remove_prefix(1);
  while (!part.empty() && ascii_space(part.back())) part.remove_suffix(1);
  std::string out(part);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int modifier_index(std::string_view word) {
  for (std::size_t i = 0; i < kModifiers.size(); ++i)
    if (kModifiers[i] == word) return static_cast<int>(i);
  return -1;
}

bool key_character(std::string_view key) {
  return key.size() == 1 && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9'));
}

}  // namespace

std::expected<std::string, protocol::RpcError> normalize_shortcut(std::string_view shortcut) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto plus = shortcut.find('+', start);
    parts.push_back(lower_trimmed(shortcut.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // The loop above pushes at least one piece, even for empty text, so back() is valid.
  const std::string key = parts.back();
  parts.pop_back();

  std::array<bool, kModifiers.size()> held{};
  bool any = false;
  for (const auto& part : parts) {
    const int i = modifier_index(part);
    // A lone "+" splits into two empty pieces and counts as incomplete, while "+k" is malformed.
    if (i < 0) return std::unexpected(part.empty() && parts.size() == 1 && key.empty() ? incomplete() : malformed());
    if (held[i]) return std::unexpected(malformed());
    held[i] = any = true;
  }
  if (key.empty() || modifier_index(key) >= 0) {
    // "cmd+" or "cmd+shift": the key is missing, unless a modifier repeats.
    if (const int i = modifier_index(key); i >= 0 && held[i]) return std::unexpected(malformed());
    return std::unexpected(incomplete());
  }
  if (!key_character(key)) return std::unexpected(malformed());
  // Tested after the key itself, so "k" is incomplete but "f1" is malformed.
  if (!any) return std::unexpected(incomplete());

  std::string out;
  for (std::size_t i = 0; i < kModifiers.size(); ++i) {
    if (!held[i]) continue;
    out += kModifiers[i];
    out += '+';
  }
  out += key;
  return out;
}

}  // namespace tarno::core::config
