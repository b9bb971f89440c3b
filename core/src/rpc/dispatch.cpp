// The dispatcher: the one place where a control method name becomes work.
#include "dispatch.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/core/blocking.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/core.hpp"

namespace tarno::core::service::dispatch {

using protocol::RpcError;

namespace {

// Twelve characters that wrapped_name cuts off: "mcp.desktop.x" wraps the method "x".
constexpr std::string_view kDesktopAction = "mcp.desktop.";

// Holds pointers and name views into the method tables instead of copies, so the tables' entries
// must stay in place for as long as the process routes calls.
struct Routes {
  std::unordered_map<std::string_view, const Method*> exact;
  std::vector<const Method*> prefixes;  // longest first
};

// Built on first use and then only read, so lookups need no lock; the language makes the
// initialization of the static thread-safe. If two tables list the same exact name, the first one
// met is kept, because emplace does not replace.
const Routes& routes() {
  static const Routes built = [] {
    Routes r;
    for (auto table : method_tables()) {
      for (const auto& m : table) {
        if (m.prefix)
          r.prefixes.push_back(&m);
        else
          r.exact.emplace(m.name, &m);
      }
    }
    // find_method takes the first prefix that matches, so longer ones must come first: with "a."
    // and "a.b.", the name "a.b.c" has to reach "a.b.".
    std::stable_sort(r.prefixes.begin(), r.prefixes.end(),
                     [](const Method* a, const Method* b) { return a->name.size() > b->name.size(); });
    return r;
  }();
  return built;
}

// The method an agent's desktop action wraps, when `method` is one.
std::optional<std::string_view> wrapped_name(std::string_view method) {
  if (!method.starts_with(kDesktopAction)) return std::nullopt;
  return method.substr(kDesktopAction.size());
}

RpcError admin_required() {
  return RpcError::localized("permission_denied", "core.this.action.requires.ui.administration.privileges.f8477d67");
}
RpcError unregistered() { return RpcError("permission_denied", "Use a registered MCP credential."); }
RpcError not_full_access() {
  return RpcError("permission_denied", "This action requires full Tarno workspace access.");
}

// The capability case is judged against call.target, so route must have filled that in before it
// calls this.
std::expected<void, RpcError> check_access(const Core& core, const Method& entry, const Call& call) {
  switch (entry.access) {
    case Access::admin:
      if (!call.admin()) return std::unexpected(admin_required());
      return {};
    case Access::open:
      return {};
    case Access::capability:
      return core.allowed(call.grant(), call.token, call.target, entry.capability);
    case Access::agent:
      if (call.admin()) return std::unexpected(unregistered());
      return {};
    case Access::full_agent:
      if (call.admin() || !call.grant()->full_access) return std::unexpected(not_full_access());
      return {};
  }
  return {};
}

RpcError unknown_method(std::string_view method) {
  return RpcError::localized("method_not_found", "core.unknown.operation.method.c1866941", {std::string(method)});
}

}  // namespace

// An exact name wins over any prefix. Null means an unknown method, which the callers here handle
// themselves: restore_lock gives it the shared lock and route turns it into an error.
const Method* find_method(std::string_view method) {
  const auto& r = routes();
  if (auto it = r.exact.find(method); it != r.exact.end()) return it->second;
  for (const Method* m : r.prefixes)
    if (method.starts_with(m->name)) return m;
  return nullptr;
}

// A wrapping entry takes the lock of the method it wraps only when that method sets lock_wrapped;
// otherwise, as for an unknown name, the lock is shared. Core::call also shields a call from
// cancellation whenever the lock is not none, so a change here changes that too.
Lock restore_lock(const Method* entry, std::string_view method) {
  if (!entry) return Lock::shared;
  if (!entry->wraps) return entry->lock;
  // Entries marked `wraps` must be reached only by names that start with kDesktopAction, since the
  // optional is dereferenced unchecked. before_call relies on the same.
  const Method* wrapped = find_method(*wrapped_name(method));
  return wrapped && wrapped->lock_wrapped ? wrapped->lock : Lock::shared;
}

// Has to run before call_inner, which takes the params away. For a wrapped action the effects are
// those of the inner method; if that name is unknown they are null and after_success does nothing.
Before before_call(const Method* entry, std::string_view method, const json::Value& params) {
  Before before{entry, false, false};
  if (entry && entry->wraps) {
    before.effects = find_method(*wrapped_name(method));
    before.wrapped = true;
  }
  if (before.effects && before.effects->wake.when == Wake::When::rule)
    before.wake_before = before.effects->wake.before(params);
  return before;
}

// Called for successes only. A wake by rule needs both halves: what the params said before the
// call and what the result says now.
After after_success(const Before& before, const json::Value& result) {
  After after;
  const Method* effects = before.effects;
  if (!effects) return after;
  switch (effects->wake.when) {
    case Wake::When::never:
      break;
    case Wake::When::always:
      after.wake = true;
      break;
    case Wake::When::rule:
      after.wake = before.wake_before && effects->wake.after(result);
      break;
  }
  const auto& publish = effects->publish;
  // Leaves out only the change event. A wake decided above still stands for a wrapped call.
  if (before.wrapped && !publish.wrapped) return after;
  if (publish.when == Publish::When::always || (publish.when == Publish::When::rule && publish.rule(result)))
    after.publish = publish.kind;
  return after;
}

// Nothing for a missing key, a negative number, a fraction or a text, so callers cannot tell a
// malformed value from an absent one.
std::optional<std::uint64_t> unsigned_param(const json::Value& params, std::string_view key) {
  const auto& value = member(params, key);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Values built in code rather than parsed hold small integers as signed.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// Only a JSON true counts; 1 and "true" read as false.
bool flag_param(const json::Value& params, std::string_view key) {
  const auto& value = member(params, key);
  return value.is_boolean() && value.get<bool>();
}

// Missing keys, params that are no object and a stored null all look the same to the caller. The
// reference points into `params` or at a static null, so it must not outlive the params it was
// read from.
const json::Value& member(const json::Value& params, std::string_view key) {
  static const json::Value null;
  if (!params.is_object()) return null;
  auto it = params.find(key);
  return it == params.end() ? null : *it;
}

namespace {

// Runs the handler and then job_end on the same pool thread. The job owns the call and a reference
// to the core, because it may go on after the waiting coroutine is gone.
boost::asio::awaitable<Result> run_on_pool(Runs runs, SyncThunk handler, Call call, JobEnd job_end) {
  auto owner = call.core->shared_from_this();
  auto run = [owner = std::move(owner), handler, call = std::move(call), job_end = std::move(job_end),
              database = runs == Runs::database]() mutable {
    Result result = handler(call);
    // job_end may move the result out, as the one from Core::call does. What is returned after
    // that has no meaning, and Core::call ignores it once its completion is settled.
    if (job_end) job_end(result, database);
    return result;
  };
  if (runs == Runs::run) {
    auto job = blocking::run(std::move(run));
    auto done = co_await std::move(job);
    if (!done) co_return std::unexpected(failure(done.error()));
    co_return std::move(*done);
  }
  auto job = blocking::database(std::move(run));
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(failure(done.error()));
  co_return std::move(*done);
}

// Everything of the routing that does not wait: the checks in their order.
std::expected<void, RpcError> route(Call& call, const Method* entry, AgentGrant* agent) {
  // A null `agent` means the admin token matched. For agents, a grant that could not be resolved
  // ends the call first, and the method and its params are checked before the name is even known
  // to exist.
  if (agent) {
    if (!*agent) return std::unexpected(std::move(agent->error()));
    // Moved out of the caller's request, which afterwards needs only the actor and the target for
    // its audit record.
    call.caller.grant = std::move(**agent);
    if (auto checked = permissions::check_agent_method(call.method, call.params); !checked)
      return std::unexpected(std::move(checked.error()));
  }

  if (call.admin()) start_cloud(*call.core);

  const auto& target = member(call.params, "target");
  // Set before check_access, which passes it to the capability check. A target that is missing or
  // not a text means `local`.
  call.target = target.is_string() ? target.get<std::string>() : std::string("local");

  if (!entry) return std::unexpected(unknown_method(call.method));
  if (auto passed = check_access(*call.core, *entry, call); !passed) return std::unexpected(std::move(passed.error()));
  // A listed method without a handler answers like an unknown one, but only after the access
  // check. Past this point call_inner can count on an entry with at least one handler.
  if (!entry->sync && !entry->async) return std::unexpected(unknown_method(call.method));
  return {};
}

}  // namespace

// Gives either a result that is ready or a coroutine still to be awaited, so calls that need no
// waiting cost no coroutine here.
Dispatched call_inner(Core& core, const Method* entry, std::string token, std::string method, json::Value params,
                      AgentGrant* agent, JobEnd job_end, bool text_allowed) {
  Call call{&core, std::move(token), std::move(method), std::move(params), {}, {}};
  if (auto routed = route(call, entry, agent); !routed) return {std::unexpected(std::move(routed.error())), {}};
  // Reads `entry` only after route has turned a null one into an error.
  call.answer_text = text_allowed && entry->answers_text;
  // An async handler goes first if an entry has both kinds. Neither this path nor the worker path
  // uses job_end, so Core::call settles those results itself.
  if (entry->async) return {std::nullopt, entry->async(std::move(call))};
  if (entry->runs == Runs::worker) return {entry->sync(call), {}};
  return {std::nullopt, run_on_pool(entry->runs, entry->sync, std::move(call), std::move(job_end))};
}

}  // namespace tarno::core::service::dispatch
