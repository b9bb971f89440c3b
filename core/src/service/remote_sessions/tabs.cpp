// What the end or rename of a persistent session changes beside the host:
// the workspace tabs that showed it and the terminals attached to it.
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/service/remote_sessions.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/session_info.hpp"

namespace tarno::core::service::remote_sessions {

std::expected<void, protocol::RpcError> return_ended_mux_tabs_to_shell(Core& core, HeldWorkspace& workspace,
                                                                       std::string_view target, std::string_view key,
                                                                       std::string_view host_name) {
  auto windows = workspace.load();
  if (!windows) return std::unexpected(std::move(windows.error()));
  // (tab id, the session it showed), in walk order.
  std::vector<std::pair<std::string, std::string>> rebound;
  for (auto& tabs : *windows)
    for (auto& tab : tabs) {
      if (tab.target != target || tab.remote_session_key != key) continue;
      rebound.emplace_back(tab.id, tab.session_id);
      std::shared_ptr<terminal::Session> shell;
      if (auto parked = workspace.parked_shell(tab.id)) shell = core.sessions->find(*parked);
      const auto info = shell ? std::optional(shell->snapshot()) : std::nullopt;
      if (info && !info->ended()) {
        replace_workspace_terminal(tab, *info);
      } else {
        tab.session_id = platform::uuid_v4_string();
        tab.title = std::string(host_name);
        tab.remote_session_key.reset();
      }
    }
  if (rebound.empty()) return {};
  if (auto committed = workspace.commit(*windows); !committed) return committed;
  for (const auto& [tab, old] : rebound) {
    workspace.unpark(tab);
    if (auto session = core.sessions->remove(old)) {
      session->stop.cancel();
      (void)session->control.try_send(terminal::Close{});
    }
  }
  core.events().publish_resource(events::ResourceKind::sessions);
  return {};
}

void retitle_attached_terminals(Core& core, std::string_view target, std::string_view key, std::string_view name) {
  for (const auto& session : core.sessions->all()) {
    auto info = session->info.lock();
    if (info->target == target && info->remote_session_key == key) info->title = std::string(name);
  }
  core.events().publish_resource(events::ResourceKind::sessions);
}

}  // namespace tarno::core::service::remote_sessions
