// Stand-ins for the areas of area_hooks.hpp that this build does not have
// yet. Each goes when its area brings its own definition.
#include "tarno/core/service/area_hooks.hpp"

namespace tarno::core::service {

void wake_cloud(Core&) {}

void start_cloud(Core&) {}

std::optional<std::string> session_target(Core&, std::string_view) { return std::nullopt; }

void configure_notifications(Core&, const json::Value&) {}

void revoke_agent_files(Core&, std::string_view) {}

}  // namespace tarno::core::service
