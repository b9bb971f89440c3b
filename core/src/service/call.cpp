// The request call path: Core::call and the bookkeeping every method shares.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "caller.hpp"
#include "dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/service/area_hooks.hpp"
#include "tarno/core/service/audit.hpp"
#include "tarno/core/service/call_rules.hpp"
#include "tarno/core/service/core.hpp"
#include "tarno/core/service/helpers.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::service {

namespace call_rules {

namespace {

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Only a JSON object holding `applied` as the boolean true counts. A number 1, the text "true", a
// missing field or a non-object result gives false, and the type check keeps `get<bool>` from
// throwing on a text.
bool applied(const json::Value& result) {
  if (!result.is_object()) return false;
  auto it = result.find("applied");
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

// Names are matched after base_name has cut its prefix, so "hosts.save" also covers
// "mcp.desktop.hosts.save", while "mcp.host_create" needs its own entry. The count is part of the
// type: too many names fail to compile, and a count left too high pads the array with empty views.
constexpr std::array<std::string_view, 37> kWakeCloud{
    "hosts.save",           "hosts.delete",          "hosts.import",           "groups.save",
    "groups.create",        "groups.rename",         "groups.delete",          "identities.save",
    "identities.delete",    "trust.accept",          "trust.share",            "trust.share_many",
    "trust.revoke",         "configuration.restore", "logs.source.save",       "logs.source.configure",
    "logs.source.delete",   "logs.parser.save",      "logs.parser.delete",     "redis.profile.save",
    "redis.profile.delete", "database.profile.save", "database.profile.delete", "mcp.host_create",
    "mcp.host_rename",      "mcp.host_delete",       "mcp.host_update",        "mcp.host_move",
    "mcp.group_create",     "mcp.ssh.profile.save",  "mcp.ssh.profile.delete", "mcp.logs.source.update",
    "mcp.logs.source.delete", "mcp.redis.profile.save", "mcp.redis.profile.delete", "mcp.database.profile.save",
    "mcp.database.profile.delete",
};

}  // namespace

// "mcp.desktop.hosts.save" becomes "hosts.save"; "mcp.host_create" lacks the full prefix and comes
// back unchanged. The result is a view into the argument, so the method text must outlive it.
std::string_view base_name(std::string_view method) {
  constexpr std::string_view prefix = "mcp.desktop.";
  return method.starts_with(prefix) ? method.substr(prefix.size()) : method;
}

// False only when `scope` is a text other than "terminal"; a value of another type counts as true.
bool scope_flag(const json::Value& params) {
  const auto& scope = dispatch::member(params, "scope");
  return !scope.is_string() || scope.get_ref<const std::string&>() == "terminal";
}

// groups.edit_tree is judged by its outcome and scope, the other methods by name alone. The result
// is therefore only meaningful for a call that succeeded, which Core::call checks first.
bool wakes_cloud(std::string_view method, const json::Value& result, bool scope_flag) {
  const auto base = base_name(method);
  if (base == "groups.edit_tree") return applied(result) && scope_flag;
  return std::find(kWakeCloud.begin(), kWakeCloud.end(), base) != kWakeCloud.end();
}

// The first match wins, so the order of the tests matters: a "terminal." method is a session
// change even if it ends in ".save". Some tests look at the full method and others at its base
// name, so moving a name between them changes whether its "mcp.desktop." form matches.
std::optional<events::ResourceKind> published_kind(std::string_view method, const json::Value& result) {
  using events::ResourceKind;
  const auto base = base_name(method);
  // "transfer_batches.list" is left out here and matches no later test, so it publishes nothing.
  if (method.size() > 16 && method.starts_with("transfer_batches.") && method != "transfer_batches.list")
    return ResourceKind::transfers;
  if (one_of(method, {"zmodem.upload", "transfers.start", "transfers.cancel", "mcp.transfer.start",
                      "mcp.transfer.cancel"}))
    return ResourceKind::transfers;
  if (one_of(method, {"mcp.logs.open", "mcp.logs.close", "mcp.local.shell.open", "mcp.local.shell.close",
                      "mcp.serial.shell.open", "mcp.serial.shell.close", "mcp.android.shell.open",
                      "mcp.android.shell.close"}))
    return ResourceKind::sessions;
  if (method.starts_with("terminal.")) return ResourceKind::sessions;
  if (one_of(method, {"exec.start", "exec.cancel", "exec.release", "session.open", "session.close",
                      "session.control", "serial.open", "serial.close", "serial.resize", "redis.open", "redis.close",
                      "redis.disconnect", "database.open", "database.close", "database.disconnect", "mcp.redis.open",
                      "mcp.redis.close", "mcp.database.open", "mcp.database.close"}))
    return ResourceKind::sessions;
  if (one_of(base, {"auth.respond", "connection.open", "tunnels.start", "tunnels.stop", "mcp.android.connect",
                    "mcp.android.connect_usb", "mcp.android.disconnect"}))
    return ResourceKind::connections;
  // The suffixes take in whole families: "hosts.save" and "mcp.redis.profile.delete" match without
  // being listed. A new method with either ending publishes a configuration change unless an
  // earlier test claims it.
  if (method.ends_with(".save") || method.ends_with(".delete") || base == "settings.update")
    return ResourceKind::configuration;
  if (one_of(method, {"groups.create", "groups.rename", "mcp.host_move", "mcp.host_create", "mcp.host_rename",
                      "mcp.host_delete", "mcp.host_update", "mcp.group_create", "mcp.logs.source.update"}))
    return ResourceKind::configuration;
  if (base == "groups.edit_tree" && applied(result)) return ResourceKind::configuration;
  return std::nullopt;
}

// These methods run without the configuration guard, so they neither wait for a restore nor hold
// one up. A method added here may see the configuration while a restore is changing it.
bool lock_free(std::string_view method) {
  if (base_name(method).starts_with("sync.")) return true;
  return one_of(method, {"mcp.wait", "snapshot", "events.wait", "mcp.logs.read", "snapshot.sync", "transfers.get",
                         "monitor.sample", "monitor.release", "mcp.transfer.get"});
}

}  // namespace call_rules

namespace {

using protocol::RpcError;
using Clock = std::chrono::steady_clock;

// The target an agent's audit record names: `target` when it is a text;
// for an `id`, the target of that session or the host of that forward rule;
// otherwise, and when neither exists, `local`.
std::string audit_target(Core& core, std::string_view method, const json::Value& params) {
  const auto& target = dispatch::member(params, "target");
  if (target.is_string()) return target.get<std::string>();
  const auto& id = dispatch::member(params, "id");
  if (!id.is_string()) return "local";
  const auto& text = id.get_ref<const std::string&>();
  if (method.starts_with("exec.") || method.starts_with("session."))
    return session_target(core, text).value_or("local");
  if (method.starts_with("tunnels.")) {
    // A failed read and an absent rule are treated alike: both end in "local", as does a rule
    // whose host is not a text.
    auto rule = core.store().get<json::Value>("forwards", text);
    if (rule && *rule) {
      const auto& host = dispatch::member(**rule, "host_id");
      if (host.is_string()) return host.get<std::string>();
    }
  }
  return "local";
}

// Lives in Core::call for the whole dispatch, which is given a pointer to `grant`. The grant can
// hold an error instead of rights, so a refused agent still has an actor and a target to audit.
struct AgentRequest {
  std::string actor;
  std::string target;
  dispatch::AgentGrant grant;
};

// The agent side of a call, kept out of Core::call's own coroutine frame so
// that the desktop's calls stay light.
boost::asio::awaitable<std::unique_ptr<AgentRequest>> resolve_agent_request(std::shared_ptr<Core> core,
                                                                            std::string token, std::string method,
                                                                            json::Value params) {
  auto job = blocking::database([core, token = std::move(token), method = std::move(method),
                                 params = std::move(params)]() {
    // The target is looked up before the request runs, so a call that closes a session or deletes
    // a rule can still be recorded under the target it had.
    auto caller = resolve_agent(*core, token);
    return AgentRequest{std::move(caller.actor), audit_target(*core, method, params), std::move(caller.grant)};
  });
  auto resolved = co_await std::move(job);
  // A failed job still yields a request, with the error as its grant. Returning null instead would
  // make Core::call pass a null grant, which is what it does for the admin token.
  if (!resolved)
    co_return std::make_unique<AgentRequest>(
        AgentRequest{"unregistered", "local", std::unexpected(service::failure(resolved.error()))});
  co_return std::make_unique<AgentRequest>(std::move(*resolved));
}

boost::asio::awaitable<void> audit_agent_call(std::shared_ptr<Core> core, std::unique_ptr<AgentRequest> agent,
                                              std::string method, Clock::duration elapsed, std::string outcome) {
  auto job = blocking::database([core, agent = std::move(agent), method = std::move(method), elapsed,
                                 outcome = std::move(outcome)]() {
    return audit::write_audit(*core, agent->actor, method, agent->target, elapsed, outcome);
  });
  // A failed write never changes the request's result.
  auto written = co_await std::move(job);
  (void)written;
}

}  // namespace

boost::asio::awaitable<Core::Result> Core::call(std::string token, std::string method, json::Value params) {
  // service.stop stays callable during shutdown; other methods are turned away before they take a
  // guard or leave an audit record.
  if (stopping() && method != "service.stop")
    co_return std::unexpected(RpcError::localized("service_stopping", "core.the.service.is.stopping.wait.before.2efa4971"));

  // Held to the end of the call on every path out of it.
  kernel::ReadGuard shared;
  // A restore holds the lock as a writer and ordinary calls hold it as readers, so a restore runs
  // alone among guarded calls while those calls can overlap one another.
  kernel::WriteGuard exclusive;
  if (call_rules::base_name(method) == "configuration.restore") {
    exclusive = co_await configuration_restore_lock.write();
  } else if (!call_rules::lock_free(method)) {
    // The immediate attempt avoids suspending the coroutine when the lock is free; only a failed
    // attempt waits.
    if (auto guard = configuration_restore_lock.try_read())
      shared = std::move(*guard);
    else
      shared = co_await configuration_restore_lock.read();
  }

  // Timing starts once the guard is held, so time spent waiting for a restore is not counted, but
  // resolving the agent is.
  const auto start = Clock::now();
  std::unique_ptr<AgentRequest> agent;
  if (!admin_token_matches(token)) {
    // Token, method and params are copied here because the dispatch below still needs them.
    auto resolving = resolve_agent_request(shared_from_this(), token, method, params);
    agent = co_await std::move(resolving);
  }

  // Must be read before params are moved into the dispatch on the next statement.
  const bool scope = call_rules::scope_flag(params);
  auto dispatched =
      dispatch::call_inner(*this, std::move(token), method, std::move(params), agent ? &agent->grant : nullptr);
  Result result = std::unexpected(RpcError());
  // Dispatch answers either at once through `ready` or through an awaitable, and only the second
  // case suspends. Either way the placeholder error above is replaced.
  if (dispatched.ready)
    result = std::move(*dispatched.ready);
  else
    result = co_await std::move(dispatched.pending);

  if (result) {
    if (call_rules::wakes_cloud(method, *result, scope)) wake_cloud(*this);
    if (auto kind = call_rules::published_kind(method, *result)) events_->publish_resource(*kind);
  }

  // The agent may be given away only now: the dispatch held a pointer into it until the result was
  // ready. The write is awaited, so the caller gets its answer after the audit attempt, and the
  // metric below includes that time while the audited duration does not.
  if (agent && method != "mcp.scope") {
    auto auditing = audit_agent_call(shared_from_this(), std::move(agent), method, Clock::now() - start,
                                     result ? std::string("ok") : result.error().code);
    co_await std::move(auditing);
  }

  metrics.record(method, metrics::micros(Clock::now() - start));
  co_return result;
}

// Writes an audit record only when the token belongs to a known grant; an unknown token or a
// failed lookup leaves no record. The recorded duration includes the wait for a database worker,
// since `start` is taken before the job is queued.
boost::asio::awaitable<void> Core::record_desktop_denial(std::string token, std::string method) {
  const auto start = Clock::now();
  auto self = shared_from_this();
  auto job = blocking::database([self, token = std::move(token), method = std::move(method), start]() {
    auto grant = self->grant(token);
    if (!grant || !*grant) return;
    // A credential pasted into the method field is never stored.
    const bool leaks = token.empty() || method.find(token) != std::string::npos;
    auto written = audit::write_audit(*self, (**grant).id, leaks ? std::string_view("invalid") : std::string_view(method),
                                      "unknown", Clock::now() - start, "permission_denied");
    (void)written;
  });
  auto done = co_await std::move(job);
  (void)done;
}

}  // namespace tarno::core::service
