#pragma once
// Calls that the request path and administration make into areas which keep
// their own state in Core (cloud sync, the session registry, the
// notification hub, agent files). Each area defines its own; for an area
// that is not part of the build yet, area_hooks.cpp holds a stand-in that
// does what the area's absence means (nothing to wake, no such session).
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::protocol {
struct SessionInfo;
}
namespace tarno::core::terminal {
class NotificationSink;
class Session;
}  // namespace tarno::core::terminal
namespace tarno::core::operation_log {
struct OperationTask;
}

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
// The hub as the desktop's sessions report to it; none without a hub.
std::shared_ptr<terminal::NotificationSink> notification_sink(Core& core);

// ---- The desktop's workspace, as terminal.open and terminal.close use it ----
// Each is blocking (it loads and commits the stored workspace); a refusal
// leaves the workspace unchanged.

// workspace_conflict when the workspace has no such window.
std::expected<void, protocol::RpcError> check_window(Core& core, std::string_view window_id);

// The tab of a window that shows the session a new terminal replaces.
struct TerminalTab {
  std::string id;
  std::optional<std::string> remote_session_key;
};
// The tab of `window_id` that shows `replace_session_id` on `target`;
// workspace_conflict when it no longer fits. None when there is no
// workspace to look in.
std::expected<std::optional<TerminalTab>, protocol::RpcError> check_workspace_terminal(
    Core& core, std::string_view window_id, std::string_view replace_session_id, std::string_view target,
    bool opens_remote_session);

// What placing a new terminal in a window gave.
struct TerminalPlacement {
  json::Value answer;           // the answer of terminal.open
  bool replaced_stays = false;  // the replaced session stays registered under the tab
};
std::expected<TerminalPlacement, protocol::RpcError> attach_workspace_terminal(
    Core& core, std::string_view window_id, const protocol::SessionInfo& info,
    std::optional<std::string> replace_session_id, bool opens_remote_session, std::optional<std::string> tab_id);

// Removes (or rewrites) the tab of a terminal closed by request.
std::expected<void, protocol::RpcError> close_workspace_terminal(Core& core, std::string_view session_id);
// Removes the tab that shows the session.
std::expected<void, protocol::RpcError> remove_workspace_session(Core& core, std::string_view session_id);

// Records an agent's command execution in the operation log, under its
// task label.
void record_mcp_execution(Core& core, const std::shared_ptr<terminal::Session>& session, std::string_view caller,
                          std::string_view command, const operation_log::OperationTask& task);

// Drops the agent-file tickets of a grant and cancels their tokens.
void revoke_agent_files(Core& core, std::string_view grant_id);

}  // namespace tarno::core::service
