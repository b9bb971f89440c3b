#include "tarno/protocol/capabilities.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tarno::protocol {

bool is_grant_capability(std::string_view name) {
  return std::find(kGrantCapabilities.begin(), kGrantCapabilities.end(), name) != kGrantCapabilities.end();
}

namespace {

constexpr std::string_view kRegistry = R"([
{"id":"local_pty","direct":true,"sandbox":"pending"},
{"id":"ssh","direct":true,"sandbox":"pending"},
{"id":"sftp","direct":true,"sandbox":"pending"},
{"id":"logs_workspace_v1","direct":true,"sandbox":"pending"},
{"id":"local_forward","direct":true,"sandbox":"pending"},
{"id":"remote_forward","direct":true,"sandbox":"pending"},
{"id":"socks5","direct":true,"sandbox":"pending"},
{"id":"exec","direct":true,"sandbox":"pending"},
{"id":"ssh_interactive_mcp_v1","direct":true,"sandbox":"pending"},
{"id":"ssh_operation_log_v1","direct":true,"sandbox":"pending"},
{"id":"mcp","direct":true,"sandbox":"pending"},
{"id":"stream_frames","direct":true,"sandbox":"available"},
{"id":"zmodem","direct":true,"sandbox":"pending"},
{"id":"serial","direct":true,"sandbox":"pending"},
{"id":"monitor","direct":true,"sandbox":"pending"},
{"id":"recursive_transfer_v2","direct":true,"sandbox":"pending"},
{"id":"file_export_download_v1","direct":true,"sandbox":"pending"},
{"id":"file_return_tasks_v1","direct":true,"sandbox":"pending"},
{"id":"configuration_backup_v1","direct":true,"sandbox":"pending"},
{"id":"standalone_editor","direct":true,"sandbox":"available"},
{"id":"login_item","direct":true,"sandbox":"pending"},
{"id":"terminal_notifications_v1","direct":true,"sandbox":"pending"},
{"id":"agent_notifications_v1","direct":true,"sandbox":"pending"},
{"id":"redis_workspace_v1","direct":true,"sandbox":"pending"},
{"id":"database_workspace_v1","direct":true,"sandbox":"pending"}
])";

}  // namespace

const json::Value& capability_registry() {
  static const json::Value registry = json::Value::parse(kRegistry);
  return registry;
}

const std::vector<std::string>& capabilities() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const auto& entry : capability_registry()) {
      const auto direct = entry.find("direct");
      const auto id = entry.find("id");
      if (direct != entry.end() && direct->is_boolean() && direct->get<bool>() && id != entry.end() && id->is_string())
        out.push_back(id->get<std::string>());
    }
    return out;
  }();
  return ids;
}

std::string_view local_target() { return "local"; }

}  // namespace tarno::protocol
