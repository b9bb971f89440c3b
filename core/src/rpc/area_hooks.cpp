// Stand-ins for the areas of area_hooks.hpp that this build does not have
// yet. Each goes when its area brings its own definition.
#include "tarno/core/rpc/area_hooks.hpp"

#include "tarno/core/terminal/hooks.hpp"
#include "tarno/json/record.hpp"
#include "tarno/protocol/session_info.hpp"

namespace tarno::core::service {

void wake_cloud(Core&) {}

void start_cloud(Core&) {}

// Without a workspace every window is there, no tab shows a session, and
// terminal.open answers with the new session itself, so that the desktop
// learns its id.
std::expected<void, protocol::RpcError> check_window(Core&, std::string_view) { return {}; }

std::expected<std::optional<TerminalTab>, protocol::RpcError> check_workspace_terminal(Core&, std::string_view,
                                                                                       std::string_view,
                                                                                       std::string_view, bool) {
  return std::nullopt;
}

std::expected<TerminalPlacement, protocol::RpcError> attach_workspace_terminal(Core&, std::string_view,
                                                                               const protocol::SessionInfo& info,
                                                                               std::optional<std::string>, bool,
                                                                               std::optional<std::string>) {
  return TerminalPlacement{json::to_value(info), false};
}

std::expected<void, protocol::RpcError> close_workspace_terminal(Core&, std::string_view) { return {}; }

std::expected<void, protocol::RpcError> remove_workspace_session(Core&, std::string_view) { return {}; }

// No stored workspace: no tab to rebind or retitle.
std::unique_ptr<HeldWorkspace> hold_workspace(Core&) {
  struct Empty final : HeldWorkspace {
    std::expected<MuxWindows, protocol::RpcError> load() override { return MuxWindows{}; }
    std::expected<void, protocol::RpcError> commit(const MuxWindows&) override { return {}; }
    std::optional<std::string> parked_shell(std::string_view) override { return std::nullopt; }
    void unpark(std::string_view) override {}
  };
  return std::make_unique<Empty>();
}

void replace_workspace_terminal(MuxTab& tab, const protocol::SessionInfo& info) {
  tab.session_id = info.id;
  tab.title = info.title;
  tab.terminal_profile_id = info.terminal_profile_id;
  tab.remote_session_key = info.remote_session_key;
  tab.redis_database = info.redis_database;
}

std::expected<void, protocol::RpcError> rename_workspace_tabs(Core&, std::string_view, std::string_view,
                                                              std::string_view) {
  return {};
}

void revoke_agent_files(Core&, std::string_view) {}

}  // namespace tarno::core::service
