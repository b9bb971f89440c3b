// What agents may do with logs: the grant checks of log targets, remote
// paths and open sessions, and the tracker that closes an agent's session
// within about 2 seconds once its grant, the MCP switch or its source no
// longer allow it.
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/system/system_error.hpp>

#include "tarno/core/agent_files/agent_files.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/service/logs.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::service::logs {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::RpcError;

// The size test demands at least one character after the prefix: "adb:" alone (4 characters) is
// not an Android target, "adb:x" (5) is.
bool is_android(std::string_view target) { return target.size() > 4 && target.starts_with("adb:"); }

// Shared by the opening checks and the tracker's re-check, so both ask for the same capability for
// a given target.
std::string_view capability_of(std::string_view target) { return is_android(target) ? "android.logs" : "logs.read"; }

// An unknown id, a session without a scope and a session of another grant all get this one answer,
// so the caller cannot tell them apart.
RpcError unavailable() { return RpcError("not_found", "The log session is unavailable."); }

// Whether the agent's session may stay open; blocking.
bool still_allowed(Core& core, const core::logs::Session& session) {
  // Dereferenced unchecked: track_scoped_log starts the tracker only for sessions that have a
  // scope.
  const auto& scope = *session.scope;
  auto enabled = core.mcp_http_enabled();
  // A setting that cannot be read counts as disabled; failed reads of the grants or the source
  // refuse in the same way.
  if (!enabled || !*enabled) return false;
  auto grants = core.stored_grants();
  if (!grants) return false;
  // Points into the list held by `grants`, so it must not outlive that variable. It stays null
  // when the grant has been removed.
  const protocol::Grant* grant = nullptr;
  for (const auto& g : **grants)
    if (g.id == scope.grant_id) grant = &g;
  if (!grant) return false;
  // Tested apart from the host list, because full_access skips that list and would let this target
  // through.
  if (scope.target == "local") return false;
  if (!grant->full_access && std::find(grant->hosts.begin(), grant->hosts.end(), scope.target) == grant->hosts.end())
    return false;
  if (!permissions::has_capability(*grant, capability_of(scope.target))) return false;
  if (!is_android(scope.target) &&
      (!scope.authorized_path || !remote_log_path_allowed(core, scope.target, *scope.authorized_path, *grant)))
    return false;
  // An edited source ends the session even if the grant would also cover its new target or path.
  auto source = core.logs->source(session.source_id);
  return source && source->target == scope.target && source->path == scope.path;
}

// Holds only a weak reference to the core while sleeping, so a waiting tracker does not keep it
// alive; the strong one lasts for a single round.
asio::awaitable<void> track(std::weak_ptr<Core> weak, std::shared_ptr<core::logs::Session> session) {
  using namespace tarno::kernel::awaitable_operators;
  try {
    for (;;) {
      // Index 0 means the session was cancelled first, which leaves nothing to close; otherwise
      // the two seconds have passed and a check is due.
      auto waited = co_await (session->cancel.cancelled() || kernel::sleep(2s));
      if (waited.index() == 0) co_return;
      auto core = weak.lock();
      if (!core) co_return;
      auto checking = blocking::run([core, session] { return still_allowed(*core, *session); });
      auto allowed = co_await std::move(checking);
      // The outer test covers a job that failed to run: no verdict closes the session just as a
      // refusal does.
      if (!allowed || !*allowed) {
        core->logs->close(session->id);
        co_return;
      }
    }
  } catch (const boost::system::system_error&) {
  }
}

}  // namespace

// Without a grant this succeeds, whereas log_source_visible and authorized_log_session refuse.
std::expected<void, RpcError> authorize_log_target(Core&, std::string_view target,
                                                   const std::optional<protocol::Grant>& grant,
                                                   std::string_view token) {
  if (!grant) return {};
  return permissions::authorize(*grant, token, target, capability_of(target));
}

// Judges the grant alone and takes no token, so the tracker can use it too; the callers here that
// have a token run permissions::authorize first.
bool remote_log_path_allowed(Core& core, std::string_view target, std::string_view path, const protocol::Grant& grant) {
  if (!permissions::has_capability(grant, "sftp.read")) return false;
  if (target == "local") return false;
  if (!grant.full_access && std::find(grant.hosts.begin(), grant.hosts.end(), target) == grant.hosts.end())
    return false;
  // The agent-file rules: no control character, no upload staging name.
  if (!agent_files::split_remote_file(path)) return false;
  // Even with full_access, the target must resolve to a host.
  return connections::host(core, target).has_value();
}

bool log_source_visible(Core& core, const core::logs::Source& source, const std::optional<protocol::Grant>& grant,
                        std::string_view token) {
  if (!grant) return false;
  if (!permissions::authorize(*grant, token, source.target, capability_of(source.target))) return false;
  if (is_android(source.target)) return true;
  return remote_log_path_allowed(core, source.target, source.path, *grant);
}

std::expected<std::shared_ptr<core::logs::Session>, RpcError> authorized_log_session(
    Core& core, std::string_view id, const std::optional<protocol::Grant>& grant, std::string_view token) {
  auto session = core.logs->session(id);
  if (!session) return std::unexpected(unavailable());
  const auto& scope = (*session)->scope;
  if (!grant || !scope || scope->grant_id != grant->id) return std::unexpected(unavailable());
  if (auto allowed = permissions::authorize(*grant, token, scope->target, capability_of(scope->target)); !allowed)
    return std::unexpected(std::move(allowed.error()));
  auto source = core.logs->source((*session)->source_id);
  if (!source) return std::unexpected(std::move(source.error()));
  // The scope is compared with the source as it is now: a session scoped to /var/log/a whose
  // source now names /var/log/b is refused.
  if (source->target != scope->target || source->path != scope->path)
    return std::unexpected(RpcError("source_context_changed", "The log source changed. Open another session."));
  if (scope->authorized_path && !remote_log_path_allowed(core, scope->target, *scope->authorized_path, *grant))
    return std::unexpected(RpcError("permission_denied", "The log path is outside the current grant."));
  return std::move(*session);
}

void track_scoped_log(Core& core, std::shared_ptr<core::logs::Session> session) {
  if (!session->scope) return;
  core.tasks().spawn(track(core.weak_from_this(), std::move(session)));
}

}  // namespace tarno::core::service::logs
