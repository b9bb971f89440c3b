/*
 * Decides by caller class: desktop and cli return their flag at once, while an agent goes on to
 * the scan of its rules.
 */
#include "tarno/authz/allows.hpp"

#include <algorithm>

namespace tarno::authz {

bool allows(CallerClass caller, std::span<const CapabilityRule> rules, const api::Access& access,
            std::optional<std::string_view> target) {
  switch (caller) {
    case CallerClass::desktop:
      return access.desktop;
    case CallerClass::cli:
      return access.cli;
    case CallerClass::agent:
      break;
  }
  // Must come before the scan, whose lambda dereferences both optionals.
  if (!access.agent || !target) return false;
  return std::ranges::any_of(rules, [&](const CapabilityRule& rule) {
    return rule.capability == *access.agent &&
           std::ranges::any_of(rule.targets, [&](const std::string& t) { return t == *target; });
  });
}

}  // namespace tarno::authz
