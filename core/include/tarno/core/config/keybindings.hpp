#pragma once
// The user's keyboard bindings, the settings member `keybindings`: for each
// command of the shortcut catalog, the key combinations the user bound to it
// in place of the desktop's own.
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/json/record.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::keybindings {

struct Binding {
  std::string key;
  std::vector<std::string> modifiers;

  friend bool operator==(const Binding&, const Binding&) = default;
  friend constexpr auto json_record(json::tag<Binding>) {
    return json::record<Binding>("Binding", json::field("key", &Binding::key),
                                 json::field("modifiers", &Binding::modifiers))
        .ignore_unknown();
  }
};

struct Configuration {
  std::uint32_t version = 1;
  bool global_enabled = false;
  std::map<std::string, std::vector<Binding>> overrides;

  friend bool operator==(const Configuration&, const Configuration&) = default;
  friend constexpr auto json_record(json::tag<Configuration>) {
    return json::record<Configuration>("Configuration", json::field("version", &Configuration::version),
                                       json::field("global_enabled", &Configuration::global_enabled),
                                       json::field("overrides", &Configuration::overrides))
        .ignore_unknown();
  }
};

// The record reader: an object (every member required, unknown ones
// ignored) or an array in member order.
std::expected<Configuration, std::string> read_configuration(const json::Value& value);

// The ids of the commands a user may rebind; those of the category "global"
// begin with "global.".
std::span<const std::string_view> commands();

inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kMaxCommands = 128;
inline constexpr std::size_t kMaxBindings = 4;

// Reads the value as a Configuration and checks it: version 1, at most 128
// commands, each a command of the catalog with at most 4 bindings, each
// binding a known key with at least one of cmd, ctrl or alt among its
// modifiers (cmd, shift, ctrl, alt), each modifier at most once. Refused with
// invalid_input and the message `shortcut.invalid`.
std::expected<void, protocol::RpcError> validate(const json::Value& keybindings);

}  // namespace tarno::core::keybindings
