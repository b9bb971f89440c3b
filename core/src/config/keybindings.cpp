/*
 * Checks a user's shortcut overrides, given as JSON, against fixed tables of commands, modifiers
 * and keys. The JSON is first read into a typed configuration, then its version and sizes are
 * tested, then each command and its bindings. The first failure ends the check, and every failure
 * gives the same error, so callers learn that something is wrong but not which entry.
 */
#include "tarno/core/config/keybindings.hpp"

#include <array>
#include <set>

#include "tarno/json/json.hpp"

namespace tarno::core::keybindings {
namespace {

// The desktop's rebindable commands.
constexpr std::array<std::string_view, 36> kCommands{
    "global.toggle",
    "global.new_terminal",
    "settings",
    "search",
    "find",
    "find.next",
    "find.previous",
    "hosts",
    "files",
    "favorites",
    "transfers",
    "operation_log",
    "quick_connect",
    "terminal.new",
    "terminal.local",
    "terminal.clear",
    "terminal.copy",
    "terminal.paste",
    "terminal.select_all",
    "tab.close",
    "tab.reopen",
    "tab.next",
    "tab.previous",
    "window.new",
    "window.close",
    "pane.split_right",
    "pane.split_down",
    "pane.close",
    "pane.next",
    "pane.previous",
    "font.increase",
    "font.decrease",
    "font.reset",
    "view.minimal",
    "view.sidebar",
    "view.files",
};

constexpr std::array<std::string_view, 4> kModifiers{"cmd", "shift", "ctrl", "alt"};

constexpr std::array<std::string_view, 25> kNamedKeys{
    "space",   "tab",       "return", "escape", "delete", "forward_delete",
    "up",      "down",      "left",   "right",  "home",   "end",
    "page_up", "page_down", "-",      "=",      "[",      "]",
    "\\",      ";",         "'",      ",",      ".",      "/",
    "`"};

// Compares without regard to ASCII case, so "F12" and "Tab" are accepted. A key is a single letter
// or digit, a function key from f1 to f20, or one of the named keys.
bool known_key(std::string_view key) {
  std::string lower(key);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.size() == 1 && ((lower[0] >= 'a' && lower[0] <= 'z') || (lower[0] >= '0' && lower[0] <= '9'))) return true;
  // A lone "f" was already taken as a letter. No named key is this short and starts with f, so
  // returning from here hides none of them.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < lower.size(); ++i) {
      if (lower[i] < '0' || lower[i] > '9') return false;
      n = n * 10 + (lower[i] - '0');
    }
    // The first digit may not be zero, so "f5" passes while "f05" and "f0" fail; "f21" is out of
    // range.
    return lower[1] != '0' && n >= 1 && n <= 20;
  }
  for (auto name : kNamedKeys)
    if (name == lower) return true;
  return false;
}

bool known_command(std::string_view id) {
  for (auto c : kCommands)
    if (c == id) return true;
  return false;
}

// Needs a known key and at least one modifier other than shift: cmd+shift+a passes, while shift+a
// or a bare key fails. Modifiers must match in lower case, unlike keys, and a repeated one is
// refused.
bool valid_binding(const Binding& binding) {
  if (!known_key(binding.key)) return false;
  // Holds views into the binding's own strings, which outlive this set.
  std::set<std::string_view> seen;
  bool primary = false;
  for (const auto& modifier : binding.modifiers) {
    bool known = false;
    for (auto m : kModifiers) known = known || m == modifier;
    if (!known || !seen.insert(modifier).second) return false;
    primary = primary || modifier != "shift";
  }
  return primary;
}

protocol::RpcError invalid() { return protocol::RpcError::localized("invalid_input", "shortcut.invalid"); }

}  // namespace

// Converts the JSON only; the version, the limits and the names are left to validate.
std::expected<Configuration, std::string> read_configuration(const json::Value& value) {
  return json::read_record<Configuration>(value);
}

// The span points at a constant with static lifetime, so callers may keep it.
std::span<const std::string_view> commands() { return kCommands; }

std::expected<void, protocol::RpcError> validate(const json::Value& keybindings) {
  auto configuration = read_configuration(keybindings);
  if (!configuration) return std::unexpected(invalid());
  // Both limits are tested before the entries are walked.
  if (configuration->version != kVersion || configuration->overrides.size() > kMaxCommands)
    return std::unexpected(invalid());
  // A command with an empty list of bindings passes, as there is nothing in it to refuse.
  for (const auto& [command, bindings] : configuration->overrides) {
    if (!known_command(command) || bindings.size() > kMaxBindings) return std::unexpected(invalid());
    for (const auto& binding : bindings)
      if (!valid_binding(binding)) return std::unexpected(invalid());
  }
  return {};
}

}  // namespace tarno::core::keybindings
