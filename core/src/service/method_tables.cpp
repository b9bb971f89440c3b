// The registry of method families: one table per family, each in the file
// of its area. A family joins the dispatcher by adding its table here.
#include <array>

#include "dispatch.hpp"

namespace tarno::core::service::dispatch {

std::span<const Method> administration_methods();
std::span<const Method> audit_methods();
std::span<const Method> configuration_methods();
std::span<const Method> connection_methods();
std::span<const Method> favorites_methods();
std::span<const Method> known_hosts_methods();
std::span<const Method> mcp_profiles_methods();
std::span<const Method> portable_methods();
std::span<const Method> remote_session_methods();
std::span<const Method> search_methods();
std::span<const Method> service_methods();
std::span<const Method> terminal_methods();

std::span<const std::span<const Method>> method_tables() {
  static const std::array tables{
      administration_methods(),
      audit_methods(),
      configuration_methods(),
      connection_methods(),
      favorites_methods(),
      known_hosts_methods(),
      mcp_profiles_methods(),
      portable_methods(),
      remote_session_methods(),
      search_methods(),
      service_methods(),
      terminal_methods(),
  };
  return tables;
}

}  // namespace tarno::core::service::dispatch
