#pragma once
// The fixed rules by which Core::call follows a successful request with a
// cloud wake-up and a change event.
#include <cstdint>
#include <optional>
#include <string_view>

#include "tarno/json/value.hpp"

namespace tarno::core::events {
enum class ResourceKind : std::uint8_t;
}

namespace tarno::core::service::call_rules {

// The method without a leading "mcp.desktop.": an agent's desktop action
// counts as the desktop method it wraps where a rule says so.
std::string_view base_name(std::string_view method);

// Set when the request's `scope` is missing, not a text, or "terminal".
bool scope_flag(const json::Value& params);

// Whether the cloud sync is woken after the request succeeded with `result`.
bool wakes_cloud(std::string_view method, const json::Value& result, bool scope_flag);

// The kind a successful request publishes, if any.
std::optional<events::ResourceKind> published_kind(std::string_view method, const json::Value& result);

// Names that take no configuration-restore lock: long waits and read-only
// progress queries.
bool lock_free(std::string_view method);

}  // namespace tarno::core::service::call_rules
