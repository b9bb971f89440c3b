// The registry of method families: one table per family, each in the file
// of its family, and the reserved table of admin prefixes. A family joins
// the dispatcher by adding its table here.
#include <array>

#include "dispatch.hpp"

namespace tarno::core::service::dispatch {

// No header declares these functions, so the lines below are the whole link between the registry
// and the family files. Each definition must sit in this same namespace, outside any anonymous
// one, with the same name and return type, as administration_methods does at the end of
// service/administration.cpp. A mismatch shows up only as an unresolved symbol when linking.
std::span<const Method> administration_methods();
std::span<const Method> android_methods();
std::span<const Method> audit_methods();
std::span<const Method> cloud_methods();
std::span<const Method> configuration_methods();
std::span<const Method> connection_methods();
std::span<const Method> copy_return_methods();
std::span<const Method> database_methods();
std::span<const Method> database_query_methods();
std::span<const Method> database_catalog_methods();
std::span<const Method> database_rows_methods();
std::span<const Method> document_methods();
std::span<const Method> execution_methods();
std::span<const Method> favorites_methods();
std::span<const Method> file_copy_methods();
std::span<const Method> file_methods();
std::span<const Method> forwarding_methods();
std::span<const Method> group_methods();
std::span<const Method> known_hosts_methods();
std::span<const Method> mcp_agent_files_methods();
std::span<const Method> mcp_android_methods();
std::span<const Method> mcp_android_shell_methods();
std::span<const Method> logs_methods();
std::span<const Method> mcp_database_methods();
std::span<const Method> mcp_desktop_methods();
std::span<const Method> mcp_file_copies_methods();
std::span<const Method> mcp_console_methods();
std::span<const Method> mcp_handoff_methods();
std::span<const Method> mcp_http_methods();
std::span<const Method> mcp_inventory_methods();
std::span<const Method> mcp_logs_methods();
std::span<const Method> mcp_monitor_methods();
std::span<const Method> mcp_operation_log_methods();
std::span<const Method> mcp_profiles_methods();
std::span<const Method> mcp_redis_methods();
std::span<const Method> mcp_transfer_methods();
std::span<const Method> mcp_wait_methods();
std::span<const Method> monitoring_methods();
std::span<const Method> notification_methods();
std::span<const Method> operation_log_methods();
std::span<const Method> portable_methods();
std::span<const Method> proxy_methods();
std::span<const Method> redis_methods();
std::span<const Method> remote_session_methods();
std::span<const Method> remote_task_methods();
std::span<const Method> search_methods();
std::span<const Method> serial_methods();
std::span<const Method> service_methods();
std::span<const Method> snapshot_methods();
std::span<const Method> ssh_session_methods();
std::span<const Method> terminal_methods();
std::span<const Method> workspace_methods();
std::span<const Method> transfer_methods();
std::span<const Method> transfer_batch_methods();
// A declaration alone registers nothing: a family that is declared here but not listed in
// method_tables still builds, and its names are simply absent from the tables. Both places have to
// change together when a family is added or removed.
std::span<const Method> zmodem_methods();

namespace {

// The admin prefixes of built families that have no refusal of their own
// for a name they do not serve: an agent is refused with permission_denied
// before the rest of the name is looked at, and the desktop, past that
// check, gets method_not_found.
// clang-format off
constexpr Method kReserved[] = {
    reserved("workspace.", Access::admin),
    reserved("documents.", Access::admin),
    reserved("transfer_batches.", Access::admin),
};
// clang-format on

}  // namespace

// The reserved prefixes go in as one more table, so the lookup needs no special case for them. A
// name such as `documents.nope`, if no entry bears it and no longer prefix matches, falls to
// `documents.`. That entry has neither a sync nor an async handler, so its access level is all it
// contributes.
std::span<const std::span<const Method>> method_tables() {
  // Built on the first call, not at program start, so it does not depend on the order in which the
  // files' globals are set up; the language also makes this first construction happen once when
  // threads race for it. The array's element type and length are deduced from the list, which
  // requires one type throughout. That is why kReserved, a plain array, is wrapped in a span
  // explicitly.
  static const std::array tables{
      // clang-format off
      administration_methods(),
      android_methods(),
      audit_methods(),
      cloud_methods(),
      configuration_methods(),
      connection_methods(),
      copy_return_methods(),
      database_methods(),
      database_query_methods(),
      database_catalog_methods(),
      database_rows_methods(),
      document_methods(),
      execution_methods(),
      favorites_methods(),
      file_copy_methods(),
      file_methods(),
      forwarding_methods(),
      group_methods(),
      known_hosts_methods(),
      mcp_agent_files_methods(),
      mcp_android_methods(),
      mcp_android_shell_methods(),
      logs_methods(),
      mcp_database_methods(),
      mcp_desktop_methods(),
      mcp_file_copies_methods(),
      mcp_console_methods(),
      mcp_handoff_methods(),
      mcp_http_methods(),
      mcp_inventory_methods(),
      mcp_logs_methods(),
      mcp_monitor_methods(),
      mcp_operation_log_methods(),
      mcp_profiles_methods(),
      mcp_redis_methods(),
      mcp_transfer_methods(),
      mcp_wait_methods(),
      monitoring_methods(),
      notification_methods(),
      operation_log_methods(),
      portable_methods(),
      proxy_methods(),
      redis_methods(),
      remote_session_methods(),
      remote_task_methods(),
      search_methods(),
      serial_methods(),
      service_methods(),
      snapshot_methods(),
      ssh_session_methods(),
      terminal_methods(),
      workspace_methods(),
      transfer_methods(),
      transfer_batch_methods(),
      zmodem_methods(),
      std::span<const Method>(kReserved),
      // clang-format on
  };
  // The result is a view of the static array, whose elements are themselves views of the families'
  // tables. Nothing is copied, so each table must have static storage, as a constexpr array at
  // namespace scope does.
  return tables;
}

}  // namespace tarno::core::service::dispatch
