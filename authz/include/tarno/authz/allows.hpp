#pragma once
// The access-class decision of the wire methods: whether a caller of a class
// may call a method declared with an `Access`.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/api/declaration.hpp"

namespace tarno::authz {

enum class CallerClass { desktop, cli, agent };

// One capability an agent holds, on the listed targets.
struct CapabilityRule {
  api::Capability capability = api::Capability::terminal_open;
  std::vector<std::string> targets;
};

// desktop and cli callers follow their flag alone. An agent needs a method
// that names a capability, a target, and a rule of that capability listing
// the target byte for byte; rules are scanned in order.
bool allows(CallerClass caller, std::span<const CapabilityRule> rules, const api::Access& access,
            std::optional<std::string_view> target);

}  // namespace tarno::authz
