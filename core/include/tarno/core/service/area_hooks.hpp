#pragma once
// Calls that the request path and administration make into areas which keep
// their own state in Core (cloud sync, the session registry, the
// notification hub, agent files). Each area defines its own; for an area
// that is not part of the build yet, area_hooks.cpp holds a stand-in that
// does what the area's absence means (nothing to wake, no such session).
#include <optional>
#include <string>
#include <string_view>

#include "tarno/json/value.hpp"

namespace tarno::core::service {

class Core;

// Asks the cloud sync loop for a prompt run.
void wake_cloud(Core& core);
// Starts the cloud sync loop the first time; later calls do nothing.
void start_cloud(Core& core);

// The target of the registered session `session_id`, read under the
// session's own lock; nullopt when there is no such session.
std::optional<std::string> session_target(Core& core, std::string_view session_id);

// Applies the notification switches of a settings object to the hub.
void configure_notifications(Core& core, const json::Value& settings);

// Drops the agent-file tickets of a grant and cancels their tokens.
void revoke_agent_files(Core& core, std::string_view grant_id);

}  // namespace tarno::core::service
