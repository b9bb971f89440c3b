#include <nlohmann/json.hpp>

#include "tarno/protocol/settings.hpp"

namespace tarno::protocol {

// Every setting that the daemon or the desktop reads or writes has its
// default here; a portable configuration restore accepts no other member.
json::Value default_settings() {
  return json::Value{
      // Appearance.
      {"theme", "system"},
      {"language", "system"},
      {"font", "SF Mono"},
      {"font_size", 14},
      // Terminals.
      {"scrollback", 10000},
      {"recording", false},
      {"ssh_disk_history", false},
      {"shell", "/bin/zsh"},
      {"notification_agent_auto", false},
      {"download_directory", "~/Downloads"},
      // The global layer of the SSH connection options.
      {"port", 22},
      {"timeout", 15},
      {"keepalive", 60},
      {"keepalive_max", 3},
      // Transfers that run at once.
      {"concurrency", 3},
      // The agents' MCP endpoint.
      {"mcp_enabled", false},
      {"mcp_use_saved_route", false},
      // Notifications.
      {"notifications_enabled", true},
      {"notification_command_seconds", 10},
      // The first workspace window's layout.
      {"show_hosts", true},
      {"show_files", true},
      {"host_width", 224.0},
      {"file_width", 320.0},
      {"follow_terminal", true},
      // Keyboard shortcuts.
      {"shortcuts",
       {{"search", "cmd+k"},
        {"new_terminal", "cmd+t"},
        {"close_tab", "cmd+w"},
        {"hosts", "cmd+1"},
        {"files", "cmd+2"},
        {"find", "cmd+f"}}},
      {"keybindings", {{"version", 1}, {"global_enabled", false}, {"overrides", json::Value::object()}}},
      {"keybindings_revision", 0},
  };
}

}  // namespace tarno::protocol
