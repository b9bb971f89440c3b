// The core's side of terminal sessions: admission, registration, lookups,
// the access checks that need a session, the sweep and the stop.
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/service/transfers.hpp"
#include "tarno/core/service/zmodem.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/operation_log/journal.hpp"
#include "tarno/core/service/ssh_terminals.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/json/record.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/protocol/session_info.hpp"

namespace tarno::core::service {

std::optional<std::string> session_target(Core& core, std::string_view session_id) {
  auto found = core.sessions->find(session_id);
  if (!found) return std::nullopt;
  return found->target();
}

}  // namespace tarno::core::service

namespace tarno::core::service::sessions {

namespace asio = boost::asio;
using protocol::RpcError;
using terminal::Session;

namespace {

constexpr std::uint16_t kScreenRows[] = {2, 160};
constexpr std::uint16_t kScreenCols[] = {2, 500};

RpcError quota_reached() {
  return RpcError::localized("resource_limit", "core.active.execution.quota.reached.4ee7974b");
}
// A lookup by id fails as the registry's own error does on its way through
// `failure`; only the terminal lookup of the wire gateway says not_found.
RpcError not_registered() { return RpcError::localized("operation_failed", "core.session.not.found.61e31bc0"); }
RpcError not_found() { return RpcError::localized("not_found", "core.session.not.found.61e31bc0"); }
RpcError control_required() { return mcp_handoff::control_required(); }

// A terminal on an SSH host: not local, not a serial port, not a device.
bool ssh_terminal(const protocol::SessionInfo& info) {
  return info.kind == protocol::SessionKind::terminal && info.target != "local" &&
         !info.target.starts_with("serial:") && !info.target.starts_with("adb:");
}

// What an SSH terminal gets before anybody can reach it: the shared-control
// record, a screen model that has seen everything printed so far, and its
// recording, which starts with that same output. The recorder lock is held
// around the read and the installations, so that no output falls between
// them.
void prepare_ssh_terminal(Core& core, Session& session, std::string_view caller,
                          std::optional<RecordingPlan> recording) {
  // Nobody else can reach the session before it is registered.
  if (auto access = session.pty_access.lock.try_lock()) {
    const terminal::Actor owner = recording ? recording->entry.actor : terminal::Actor{std::string(caller), ""};
    session.pty_access.record = terminal::PtyAccess{owner, owner, std::nullopt, 0};
  }
  auto installed = session.recorder.lock();
  const protocol::SessionInfo info = session.snapshot();
  auto seen = session.output.lock()->read(0, stream::kStandardOutputCapacity);
  auto screen = std::make_unique<terminal::Screen>(std::clamp(info.rows, kScreenRows[0], kScreenRows[1]),
                                                   std::clamp(info.cols, kScreenCols[0], kScreenCols[1]));
  screen->feed(seen.bytes);
  *session.screen.lock() = std::move(screen);
  if (!recording || !core.operation_log) return;

  auto recorder = operation_log::Journal::start(core.operation_log, std::move(recording->entry), recording->enabled);
  if (recording->enabled) {
    if (seen.gap) recorder->gap();
    recorder->output(seen.bytes);
  }
  const bool ended = info.state == protocol::SessionState::exited || info.state == protocol::SessionState::disconnected;
  if (ended)
    recorder->finish(info.exit_code);
  else
    *installed = std::move(recorder);
}
// Runs the sweep once the session has ended.
asio::awaitable<void> end_task(SessionPtr session, std::weak_ptr<Core> weak) {
  co_await session->ended.cancelled();
  session.reset();
  if (auto core = weak.lock()) maintain_resources(*core);
}

}  // namespace

std::expected<std::vector<kernel::Permit>, RpcError> reserve_session(Core& core, std::string_view caller) {
  auto permits = core.sessions->reserve(*core.session_permits, caller);
  if (!permits) return std::unexpected(quota_reached());
  return std::move(*permits);
}

std::optional<RecordingPlan> plan_recording(Core& core, Session& session, std::string_view caller,
                                            operation_log::OperationTask task, std::optional<std::string> tab_id) {
  const protocol::SessionInfo info = session.snapshot();
  if (!ssh_terminal(info)) return std::nullopt;
  RecordingPlan plan;
  plan.entry = ssh_terminal::ssh_operation_entry(core, session, info, caller, std::move(task), std::move(tab_id));
  if (auto settings = core.settings()) {
    const auto it = settings->find("recording");
    plan.enabled = it != settings->end() && it->is_boolean() && it->get<bool>();
  }
  return plan;
}

std::expected<json::Value, RpcError> add_session_with_task(Core& core, SessionPtr session, std::string caller,
                                                           std::vector<kernel::Permit> permits,
                                                           std::optional<RecordingPlan> recording) {
  if (core.stopping()) {
    session->stop.cancel();
    return std::unexpected(RpcError::localized("service_stopping", "core.the.service.is.stopping.2b8e4d6d"));
  }
  *session->events.lock() = core.shared_events();
  if (caller == terminal::kDesktopCaller) {
    if (auto hub = notification_sink(core)) session->bind_notifications(hub);
  }
  session->hold_permits(std::move(permits));
  const protocol::SessionInfo info = session->snapshot();
  if (ssh_terminal(info)) prepare_ssh_terminal(core, *session, caller, std::move(recording));

  // The controller is in place when the session becomes visible.
  core.sessions->insert(session, caller, [&] { zmodem::attach_controller(core, session, caller); });
  core.tasks().spawn(end_task(session, core.weak_from_this()));
  return json::to_value(info);
}

std::expected<json::Value, RpcError> add_session(Core& core, SessionPtr session, std::string caller,
                                                 std::vector<kernel::Permit> permits) {
  return add_session_with_task(core, std::move(session), std::move(caller), std::move(permits), std::nullopt);
}

std::expected<SessionPtr, RpcError> session(Core& core, std::string_view id) {
  auto found = core.sessions->find(id);
  if (!found) return std::unexpected(not_registered());
  return found;
}

std::optional<std::string> owner(Core& core, std::string_view id) { return core.sessions->owner(id); }

std::expected<SessionPtr, RpcError> interactive_terminal(Core& core, std::string_view id) {
  auto found = core.sessions->find(id);
  if (!found) return std::unexpected(not_found());
  if (found->kind() != protocol::SessionKind::terminal)
    return std::unexpected(RpcError("invalid_input", "Expected an interactive terminal."));
  return found;
}

std::expected<SessionPtr, RpcError> authorize_stream(const Core& core, std::string_view token,
                                                     std::string_view session_id) {
  if (auto admin = core.require_admin(token); !admin) return std::unexpected(std::move(admin.error()));
  auto found = core.sessions->find(session_id);
  if (!found) return std::unexpected(not_registered());
  return found;
}

asio::awaitable<std::expected<std::optional<kernel::ReadGuard>, RpcError>> desktop_data_access(
    Core& core, std::string method, const json::Value& params) {
  using Hold = std::optional<kernel::ReadGuard>;
  static constexpr std::string_view kNeverControlled[] = {"redis.close", "database.close", "redis.disconnect",
                                                          "database.disconnect"};
  if (std::find(std::begin(kNeverControlled), std::end(kNeverControlled), method) != std::end(kNeverControlled) ||
      method.find(".profile.") != std::string::npos || method.find(".saved.") != std::string::npos)
    co_return Hold{};
  if (!params.is_object()) co_return Hold{};
  const auto id = params.find("id");
  if (id == params.end() || !id->is_string()) co_return Hold{};
  auto found = core.sessions->find(id->get_ref<const std::string&>());
  if (!found) co_return Hold{};
  auto hold = co_await found->handoff.lock.read();
  if (found->handoff.holder) co_return std::unexpected(control_required());
  co_return Hold(std::move(hold));
}

bool mcp_session_visible(Core& core, std::string_view session_id, std::string_view actor,
                         const std::optional<std::string>& delegate) {
  const auto owner = core.sessions->owner(session_id);
  if (!owner) return false;
  if (*owner == actor) return true;
  return *owner == terminal::kDesktopCaller && delegate && *delegate == actor;
}

asio::awaitable<std::expected<AgentSession, RpcError>> mcp_session_access(Core& core, std::string session_id,
                                                                          std::string actor) {
  auto found = core.sessions->find(session_id);
  if (!found) co_return std::unexpected(mcp_handoff::unavailable());
  auto hold = co_await found->handoff.lock.read();
  if (!mcp_session_visible(core, session_id, actor, found->handoff.holder))
    co_return std::unexpected(mcp_handoff::unavailable());
  co_return AgentSession{std::move(found), std::move(hold)};
}

SessionPtr close_session(Core& core, std::string_view id) {
  auto removed = core.sessions->remove(id);
  if (!removed) return nullptr;
  removed->stop.cancel();
  (void)removed->control.try_send(terminal::Close{});
  return removed;
}

void maintain_resources(Core& core, std::chrono::steady_clock::time_point now) {
  if (core.sessions->sweep(now) > 0) core.events().publish_resource(events::ResourceKind::sessions);
  transfers::maintain_transfers(core);
}

std::vector<SessionPtr> stop_sessions(Core& core) {
  auto all = core.sessions->all();
  for (const auto& session : all) {
    session->stop.cancel();
    (void)session->control.try_send(terminal::Close{});
  }
  return all;
}

asio::awaitable<void> wait_ended(std::vector<SessionPtr> sessions) {
  for (const auto& session : sessions) co_await session->ended.cancelled();
}

}  // namespace tarno::core::service::sessions

namespace tarno::core::service::mcp_handoff {

protocol::RpcError unavailable() { return protocol::RpcError("not_found", "The session is unavailable for handoff."); }

protocol::RpcError control_required() {
  return protocol::RpcError("control_required", "Return control to the desktop before using this session.");
}

}  // namespace tarno::core::service::mcp_handoff
