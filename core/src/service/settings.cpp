#include "tarno/core/service/settings.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "tarno/core/config/keybindings.hpp"
#include "tarno/core/config/shortcut.hpp"
#include "tarno/protocol/settings.hpp"

namespace tarno::core::service::settings {
namespace {

using json::Value;
using protocol::RpcError;

enum class Kind { boolean, integer, number, text, choice, shortcuts, keybindings };

struct Rule {
  std::string_view key;
  Kind kind;
  // integer and number: the range; text: the byte lengths.
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  std::array<std::string_view, 3> choices{};
};

constexpr std::uint64_t kAny = std::numeric_limits<std::uint64_t>::max();

// One rule per setting of the defaults, by name.
constexpr Rule kRules[] = {
    {"concurrency", Kind::integer, 1, 8},
    {"download_directory", Kind::text, 1, 4096},
    {"file_width", Kind::number, 280, 520},
    {"follow_terminal", Kind::boolean},
    {"font", Kind::text, 0, 256},
    {"font_size", Kind::integer, 9, 32},
    {"host_width", Kind::number, 208, 400},
    {"keepalive", Kind::integer, 0, 3600},
    {"keepalive_max", Kind::integer, 0, 100},
    {"keybindings", Kind::keybindings},
    {"keybindings_revision", Kind::integer, 0, kAny},
    {"language", Kind::text, 1, 64},
    {"mcp_enabled", Kind::boolean},
    {"mcp_use_saved_route", Kind::boolean},
    {"notification_agent_auto", Kind::boolean},
    {"notification_command_seconds", Kind::integer, 0, kAny},
    {"notifications_enabled", Kind::boolean},
    {"port", Kind::integer, 1, 65535},
    {"recording", Kind::boolean},
    {"scrollback", Kind::integer, 100, 100000},
    {"shell", Kind::text, 1, 4096},
    {"shortcuts", Kind::shortcuts},
    {"show_files", Kind::boolean},
    {"show_hosts", Kind::boolean},
    {"ssh_disk_history", Kind::boolean},
    {"theme", Kind::choice, 0, 0, {"system", "light", "dark"}},
    {"timeout", Kind::integer, 1, 300},
};

const Rule* rule_for(std::string_view key) {
  for (const auto& rule : kRules)
    if (rule.key == key) return &rule;
  return nullptr;
}

RpcError plain(std::string_view key) {
  return RpcError("invalid_input", "Invalid value for setting: " + std::string(key));
}

bool control_free(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

bool in_range(const Value& v, const Rule& rule, bool integral) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n >= rule.min && n <= rule.max;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) >= rule.min && static_cast<std::uint64_t>(n) <= rule.max;
  }
  if (!integral && v.is_number_float()) {
    const double n = v.get<double>();
    return n >= static_cast<double>(rule.min) && n <= static_cast<double>(rule.max);
  }
  return false;
}

std::expected<void, RpcError> check_shortcuts(const Value& v) {
  if (!v.is_object())
    return std::unexpected(RpcError::localized("invalid_input", "core.invalid.shortcut.settings.6790a058"));
  for (auto name : protocol::kShortcutNames) {
    auto it = v.find(name);
    if (it == v.end() || !it->is_string())
      return std::unexpected(
          RpcError::localized("invalid_input", "core.missing.shortcut.key.ac97ca83", {std::string(name)}));
    auto normal = config::normalize_shortcut(it->get_ref<const std::string&>());
    if (!normal) return std::unexpected(std::move(normal.error()));
  }
  return {};
}

std::expected<void, RpcError> check(const Rule& rule, const Value& v) {
  switch (rule.kind) {
    case Kind::boolean:
      if (v.is_boolean()) return {};
      return std::unexpected(
          RpcError::localized("invalid_input", "core.key.must.be.a.boolean.dc774b59", {std::string(rule.key)}));
    case Kind::integer:
    case Kind::number:
      if (in_range(v, rule, rule.kind == Kind::integer)) return {};
      return std::unexpected(
          RpcError::localized("invalid_input", "core.key.must.be.between.min.and.5663a88f",
                              {std::string(rule.key), std::to_string(rule.min), std::to_string(rule.max)}));
    case Kind::text: {
      if (!v.is_string()) return std::unexpected(plain(rule.key));
      const auto& text = v.get_ref<const std::string&>();
      if (text.size() < rule.min || text.size() > rule.max || !control_free(text))
        return std::unexpected(plain(rule.key));
      return {};
    }
    case Kind::choice:
      if (v.is_string()) {
        for (auto choice : rule.choices)
          if (!choice.empty() && choice == v.get_ref<const std::string&>()) return {};
      }
      return std::unexpected(plain(rule.key));
    case Kind::shortcuts:
      return check_shortcuts(v);
    case Kind::keybindings:
      return keybindings::validate(v);
  }
  return {};
}

}  // namespace

std::expected<void, RpcError> validate_settings(const Value& settings) {
  if (!settings.is_object())
    return std::unexpected(RpcError::localized("invalid_input", "core.settings.must.be.an.object.d39f6318"));
  for (const auto& [key, value] : settings.items()) {
    const Rule* rule = rule_for(key);
    if (rule == nullptr) continue;
    if (auto checked = check(*rule, value); !checked) return checked;
  }
  return {};
}

Value with_defaults(const std::optional<Value>& stored) {
  Value defaults = protocol::default_settings();
  if (!stored || !stored->is_object()) return defaults;
  Value out = *stored;
  for (auto& [key, value] : defaults.items())
    if (!out.contains(key)) out[key] = std::move(value);
  return out;
}

}  // namespace tarno::core::service::settings
