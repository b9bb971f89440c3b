// The request call path: Core::call and the bookkeeping every method shares.
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "caller.hpp"
#include "dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/service/audit.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::service {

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
    auto rule = core.store().get<json::Value>("forwards", text);
    if (rule && *rule) {
      const auto& host = dispatch::member(**rule, "host_id");
      if (host.is_string()) return host.get<std::string>();
    }
  }
  return "local";
}

// The members audit_target reads, apart from the rest of the params: those
// of a console input carry its piece.
json::Value audit_keys(const json::Value& params) {
  json::Value keys = json::Value::object();
  for (const char* key : {"target", "id"}) {
    const auto& member = dispatch::member(params, key);
    if (!member.is_null()) keys[key] = member;
  }
  return keys;
}

struct AgentRequest {
  std::string actor;
  std::string target;
  dispatch::AgentGrant grant;
};

// The agent side of a call from the grants and settings held from the last
// one, which most calls find: no coroutine and no copies of the call's
// values. Nothing when they are out of date or the target needs the store,
// as a forward's host does.
std::unique_ptr<AgentRequest> cached_agent_request(Core& core, std::string_view token, std::string_view method,
                                                   const json::Value& params) {
  if (method.starts_with("tunnels.")) return nullptr;
  auto cached = resolve_cached_agent(core, token);
  if (!cached) return nullptr;
  return std::make_unique<AgentRequest>(
      AgentRequest{std::move(cached->actor), audit_target(core, method, params), std::move(cached->grant)});
}

// The agent side of a call from the store, kept out of Core::call's own
// coroutine frame so that the desktop's calls stay light.
boost::asio::awaitable<std::unique_ptr<AgentRequest>> resolve_agent_request(std::shared_ptr<Core> core,
                                                                            std::string token, std::string method,
                                                                            json::Value params) {
  auto job =
      blocking::database([core, token = std::move(token), method = std::move(method), params = std::move(params)]() {
        auto caller = resolve_agent(*core, token);
        return AgentRequest{std::move(caller.actor), audit_target(*core, method, params), std::move(caller.grant)};
      });
  auto resolved = co_await std::move(job);
  if (!resolved)
    co_return std::make_unique<AgentRequest>(
        AgentRequest{"unregistered", "local", std::unexpected(service::failure(resolved.error()))});
  co_return std::make_unique<AgentRequest>(std::move(*resolved));
}

// The call's duration in the metrics. Unknown names go under one name, so
// that made-up ones cannot take the places of real methods.
void measure(Core& core, std::string_view method, const Core::Result& result, Clock::time_point start) {
  const bool known = result || result.error().code != "method_not_found";
  core.metrics.record(known ? method : std::string_view("invalid"), metrics::micros(Clock::now() - start));
}

// What follows a call's entry, in its fixed order: a success's cloud wake
// and change event, the agent's audit record, the metrics, and then the
// answer to the caller's sink. It follows the result to where the entry
// makes it: a job on the blocking pool does all of it as it ends, unless
// the audit record is not committed by then, and the call's coroutine does
// whatever is left.
class Completion {
 public:
  // The durations are measured from here, after the restore lock.
  Completion(Core& core, std::string method, Core::AnswerSink sink, bool text)
      : core_(core), method_(std::move(method)), sink_(std::move(sink)), text_(text), start_(Clock::now()) {}

  // The agent who calls; none for the desktop.
  std::unique_ptr<AgentRequest> agent;
  // What a success does, read from the params before the entry takes them.
  dispatch::Before before;

  bool settled() const { return settled_; }
  bool delivered() const { return delivered_; }

  // Up to the audit record, which is queued from `from`.
  void settle(Core::Result result, audit::QueuedFrom from) {
    settled_ = true;
    if (result) {
      const auto after = dispatch::after_success(before, *result);
      if (after.wake) wake_cloud(core_);
      if (after.publish) core_.events().publish_resource(*after.publish);
    }
    if (agent && method_ != "mcp.scope")
      audit_ = audit::queue(core_, agent->actor, method_, agent->target, Clock::now() - start_,
                            result ? std::string_view("ok") : std::string_view(result.error().code), from);
    result_ = std::move(result);
  }

  // Whether the answer waits for nothing more: no audit record, or one
  // already committed.
  bool ready() const { return !audit_ || audit::is_committed(*audit_); }
  // The audit record whose commit the answer still waits for, if any.
  std::shared_ptr<audit::Pending> uncommitted() {
    if (!audit_ || audit::is_committed(*audit_)) return nullptr;
    return std::move(audit_);
  }

  // The metrics, then the answer to the sink.
  void deliver() {
    delivered_ = true;
    measure(core_, method_, result_, start_);
    const bool text = text_ && result_.has_value();
    sink_(std::move(result_), text);
  }

 private:
  Core& core_;
  const std::string method_;
  Core::AnswerSink sink_;
  const bool text_;  // the caller takes the entry's text answer
  const Clock::time_point start_;
  Core::Result result_;
  std::shared_ptr<audit::Pending> audit_;
  bool settled_ = false;
  bool delivered_ = false;
};

}  // namespace

boost::asio::awaitable<void> Core::call(std::string token, std::string method, json::Value params, AnswerSink sink,
                                        bool text) {
  if (stopping() && method != "service.stop") {
    sink(std::unexpected(RpcError::localized("service_stopping", "core.the.service.is.stopping.wait.before.2efa4971")),
         false);
    co_return;
  }

  // The one lookup of the call: its entry says which lock it holds, where
  // it runs and what a success does afterwards.
  const dispatch::Method* entry = dispatch::find_method(method);

  // Held to the end of the call on every path out of it.
  kernel::ReadGuard shared;
  kernel::WriteGuard exclusive;
  const auto lock = dispatch::restore_lock(entry, method);
  switch (lock) {
    case dispatch::Lock::exclusive:
      exclusive = co_await configuration_restore_lock.write();
      break;
    case dispatch::Lock::shared:
      if (auto guard = configuration_restore_lock.try_read())
        shared = std::move(*guard);
      else
        shared = co_await configuration_restore_lock.read();
      break;
    case dispatch::Lock::none:
      break;
  }

  // A caller that goes away may drop a wait, but not a change: a blocking
  // job once started runs to its end, and its change event, cloud wake and
  // audit must follow it. Only the lock-free waits and reads stay
  // cancellable; a cancellation that arrived while the lock was awaited has
  // ended the call before this point.
  const bool shielded = lock != dispatch::Lock::none;
  if (shielded) co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());

  auto completion = std::make_shared<Completion>(*this, method, std::move(sink), text && entry && entry->answers_text);
  if (!admin_token_matches(token)) {
    completion->agent = cached_agent_request(*this, token, method, params);
    if (!completion->agent) {
      auto resolving = resolve_agent_request(shared_from_this(), token, method, audit_keys(params));
      completion->agent = co_await std::move(resolving);
    }
  }
  completion->before = dispatch::before_call(entry, method, params);

  // A handler on the blocking pool has its result followed up on that
  // thread as its job ends: a caller on a socket can send the answer from
  // there, and an agent's record is queued, or committed, from there.
  dispatch::JobEnd job_end;
  if (entry && !entry->async && entry->runs != dispatch::Runs::worker)
    job_end = [completion](Result& result, bool holds_database_permit) {
      completion->settle(std::move(result),
                         holds_database_permit ? audit::QueuedFrom::database_job : audit::QueuedFrom::job);
      if (completion->ready()) completion->deliver();
    };
  auto* grant = completion->agent ? &completion->agent->grant : nullptr;
  auto dispatched = dispatch::call_inner(*this, entry, std::move(token), std::move(method), std::move(params), grant,
                                         std::move(job_end), text);
  if (dispatched.ready) {
    completion->settle(std::move(*dispatched.ready), audit::QueuedFrom::worker);
  } else {
    auto result = co_await std::move(dispatched.pending);
    // Unless its job has followed it up already.
    if (!completion->settled()) completion->settle(std::move(result), audit::QueuedFrom::worker);
  }

  if (!completion->delivered()) {
    if (auto pending = completion->uncommitted()) {
      // A failed write never changes the request's result.
      auto waiting = audit::committed(std::move(pending));
      auto written = co_await std::move(waiting);
      (void)written;
    }
    completion->deliver();
  }

  // The caller's own waits are cancellable again.
  if (shielded) co_await boost::asio::this_coro::reset_cancellation_state();
}

boost::asio::awaitable<Core::Result> Core::call(std::string token, std::string method, json::Value params) {
  // Shared: a job on the pool may still hand the answer over once a
  // cancelled caller has gone.
  auto answer = std::make_shared<Result>();
  auto calling = call(std::move(token), std::move(method), std::move(params),
                      [answer](Result&& given, bool) { *answer = std::move(given); });
  co_await std::move(calling);
  co_return std::move(*answer);
}

boost::asio::awaitable<void> Core::record_desktop_denial(std::string token, std::string method) {
  const auto start = Clock::now();
  auto self = shared_from_this();
  auto job = blocking::database([self, token = std::move(token), method = std::move(method), start]() {
    auto grant = self->grant(token);
    if (!grant || !*grant) return;
    // A credential pasted into the method field is never stored.
    const bool leaks = token.empty() || method.find(token) != std::string::npos;
    auto written =
        audit::write_audit(*self, (**grant).id, leaks ? std::string_view("invalid") : std::string_view(method),
                           "unknown", Clock::now() - start, "permission_denied");
    (void)written;
  });
  auto done = co_await std::move(job);
  (void)done;
}

}  // namespace tarno::core::service
