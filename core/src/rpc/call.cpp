// The request call path: Core::call and the bookkeeping every method shares.
#include <atomic>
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

boost::asio::awaitable<void> audit_agent_call(std::shared_ptr<Core> core, std::unique_ptr<AgentRequest> agent,
                                              std::string method, Clock::duration elapsed, std::string outcome) {
  auto recording =
      audit::record_audit(std::move(core), agent->actor, std::move(method), agent->target, elapsed, std::move(outcome));
  // A failed write never changes the request's result.
  auto written = co_await std::move(recording);
  (void)written;
}

// The call's duration in the metrics. Unknown names go under one name, so
// that made-up ones cannot take the places of real methods.
void measure(Core& core, std::string_view method, const Core::Result& result, Clock::time_point start) {
  const bool known = result || result.error().code != "method_not_found";
  core.metrics.record(known ? method : std::string_view("invalid"), metrics::micros(Clock::now() - start));
}

// Whether a success leaves nothing for the dispatcher to do after the
// handler: no cloud wake, no change event.
bool quiet_after(const dispatch::Before& before) {
  const dispatch::Method* effects = before.effects;
  if (!effects) return true;
  return !before.wrapped && effects->wake.when == dispatch::Wake::When::never &&
         effects->publish.when == dispatch::Publish::When::never;
}

}  // namespace

boost::asio::awaitable<Core::Result> Core::call(std::string token, std::string method, json::Value params,
                                                bool* text_answer, AnswerSink sink) {
  if (text_answer) *text_answer = false;
  if (stopping() && method != "service.stop")
    co_return std::unexpected(
        RpcError::localized("service_stopping", "core.the.service.is.stopping.wait.before.2efa4971"));

  // The one lookup of the call: its entry says which lock it holds and what
  // a success does afterwards.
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

  const auto start = Clock::now();
  std::unique_ptr<AgentRequest> agent;
  if (!admin_token_matches(token)) {
    agent = cached_agent_request(*this, token, method, params);
    if (!agent) {
      auto resolving = resolve_agent_request(shared_from_this(), token, method, audit_keys(params));
      agent = co_await std::move(resolving);
    }
  }

  // An agent's call run on the blocking pool queues its audit record as its
  // job ends, on that thread: no further hand-over is needed to start the
  // write, which runs while the answer travels back.
  const bool audited = agent && method != "mcp.scope";
  // Only a call that runs on the pool has a job end; the others go without
  // its copies of the record's texts.
  const bool pooled = entry && !entry->async && entry->runs != dispatch::Runs::worker;
  std::shared_ptr<std::shared_ptr<audit::Pending>> queued;
  dispatch::JobEnd job_end;
  if (audited && pooled) {
    queued = std::make_shared<std::shared_ptr<audit::Pending>>();
    job_end = [self = shared_from_this(), queued, actor = agent->actor, method, target = agent->target, start](
                  const Result& answer, bool holds_database_permit) {
      *queued = audit::queue_from_job(*self, actor, method, target, Clock::now() - start,
                                      answer ? std::string_view("ok") : std::string_view(answer.error().code),
                                      holds_database_permit);
    };
  }

  // A handler on the worker that says when its outcome is settled has its
  // record written while it builds the answer.
  std::shared_ptr<std::shared_ptr<audit::Pending>> early;
  std::function<void()> on_settled;
  if (audited && entry && (entry->async || entry->runs == dispatch::Runs::worker)) {
    early = std::make_shared<std::shared_ptr<audit::Pending>>();
    on_settled = [self = shared_from_this(), early, actor = agent->actor, method, target = agent->target, start]() {
      if (*early) return;
      *early = audit::queue_settled(*self, actor, method, target, Clock::now() - start, "ok");
    };
  }

  const auto before = dispatch::before_call(entry, method, params);
  // A call answered from the pool thread is measured there, before its
  // answer goes out, so that a client that asks for the metrics next finds
  // it counted; `measured` keeps it to once when the caller stopped waiting.
  std::shared_ptr<std::atomic<bool>> measured;
  if (!audited && sink && entry && quiet_after(before)) {
    const bool text = text_answer && entry->answers_text;
    measured = std::make_shared<std::atomic<bool>>(false);
    job_end = [self = shared_from_this(), sink = std::move(sink), text, measured, method, start](const Result& answer,
                                                                                                 bool) {
      if (!measured->exchange(true)) measure(*self, method, answer, start);
      sink(answer, text);
    };
  }
  auto dispatched =
      dispatch::call_inner(*this, entry, std::move(token), method, std::move(params), agent ? &agent->grant : nullptr,
                           std::move(job_end), text_answer != nullptr, std::move(on_settled));
  Result result = std::unexpected(RpcError());
  if (dispatched.ready)
    result = std::move(*dispatched.ready);
  else
    result = co_await std::move(dispatched.pending);

  if (result) {
    if (text_answer) *text_answer = entry->answers_text;
    const auto after = dispatch::after_success(before, *result);
    if (after.wake) wake_cloud(*this);
    if (after.publish) events_->publish_resource(*after.publish);
  }

  if (early && *early) {
    auto pending = std::move(*early);
    // An answer that ended otherwise after all has its record rewritten
    // before it goes out.
    if (!result)
      pending = audit::replace(*this, *pending, agent->actor, method, agent->target, Clock::now() - start,
                               result.error().code);
    auto waiting = audit::committed(std::move(pending));
    auto written = co_await std::move(waiting);
    (void)written;
  } else if (audited && queued && *queued) {
    // A failed write never changes the request's result.
    auto waiting = audit::committed(std::move(*queued));
    auto written = co_await std::move(waiting);
    (void)written;
  } else if (audited) {
    auto auditing = audit_agent_call(shared_from_this(), std::move(agent), method, Clock::now() - start,
                                     result ? std::string("ok") : result.error().code);
    co_await std::move(auditing);
  }

  if (!measured || !measured->exchange(true)) measure(*this, method, result, start);
  // The caller's own waits are cancellable again.
  if (shielded) co_await boost::asio::this_coro::reset_cancellation_state();
  co_return result;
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
