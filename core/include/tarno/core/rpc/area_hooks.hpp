#pragma once
// Calls that the request path and administration make into areas which keep
// their own state in Core (cloud sync, the session registry, the
// notification hub, agent files). Each area defines its own.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::protocol {
struct SessionInfo;
}
namespace tarno::core::notifications {
class NotificationSink;
}
namespace tarno::core::terminal {
class Session;
}
namespace tarno::core::operation_log {
struct OperationTask;
}

namespace tarno::core::logs::logcat {
class Device;
}

namespace tarno::core::service {

class Core;

// Whether the device of an Android target ("adb:<id>") is connected;
// android_disconnected when not.
std::expected<void, protocol::RpcError> android_client(Core& core, std::string_view target);
// The same device as the Logcat follow reads it.
std::expected<std::shared_ptr<logs::logcat::Device>, protocol::RpcError> android_log_device(Core& core,
                                                                                            std::string_view target);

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
std::shared_ptr<notifications::NotificationSink> notification_sink(Core& core);

// ---- The desktop's workspace, as terminal.open and terminal.close use it ----
// Each is blocking (it loads and commits the stored workspace); a refusal
// leaves the workspace unchanged.

// workspace_conflict when the workspace has no such window.
std::expected<void, protocol::RpcError> check_window(Core& core, std::string_view window_id);

// The tab of a window that shows the session a new terminal replaces.
struct TerminalTab {
  std::string id;
  std::optional<std::string> remote_session_key;
  std::optional<std::uint32_t> redis_database;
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

// ---- The desktop's workspace, as persistent sessions change it ----

// A workspace tab, in the members a persistent session's end or rename
// touches.
struct MuxTab {
  std::string id;
  std::string session_id;
  std::string target;
  std::string title;
  std::optional<std::string> terminal_profile_id;
  std::optional<std::string> remote_session_key;
  std::optional<std::uint32_t> redis_database;
};
using MuxWindows = std::vector<std::vector<MuxTab>>;

// The workspace held for one edit: its lock, then the parked-shell lock,
// both from hold_workspace to the destruction of the hold.
class HeldWorkspace {
 public:
  virtual ~HeldWorkspace() = default;
  // Every window's tabs, in order.
  virtual std::expected<MuxWindows, protocol::RpcError> load() = 0;
  // Stores the tabs as edited under the next revision and announces it.
  virtual std::expected<void, protocol::RpcError> commit(const MuxWindows& windows) = 0;
  // The plain shell the tab showed before a persistent session was attached
  // into it.
  virtual std::optional<std::string> parked_shell(std::string_view tab_id) = 0;
  virtual void unpark(std::string_view tab_id) = 0;
};
std::unique_ptr<HeldWorkspace> hold_workspace(Core& core);
// The tab takes the session's id, title, terminal profile, persistent
// session and Redis database; it keeps its id, target and place.
void replace_workspace_terminal(MuxTab& tab, const protocol::SessionInfo& info);
// Retitles the tabs of `target` showing the persistent session `key`,
// commits when one changed, then, still under the workspace lock, retitles
// the terminals attached to that session and announces the sessions.
// Blocking.
std::expected<void, protocol::RpcError> rename_workspace_tabs(Core& core, std::string_view target, std::string_view key,
                                                              std::string_view name);

// Records an agent's command execution in the operation log, under its
// task label.
void record_mcp_execution(Core& core, const std::shared_ptr<terminal::Session>& session, std::string_view caller,
                          std::string_view command, const operation_log::OperationTask& task);

// Drops the agent-file tickets of a grant and cancels their tokens.
void revoke_agent_files(Core& core, std::string_view grant_id);

}  // namespace tarno::core::service
