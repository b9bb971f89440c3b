// exec.*: one-off command executions, local or on a saved SSH host, with
// de-duplication of repeated starts, and their output, summary and release.
// exec.read and exec.cancel share the terminal methods' session path.
#include "tarno/core/service/executions.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/config/executable_command.hpp"
#include "tarno/core/operation_log/records.hpp"
#include "tarno/core/permissions.hpp"
#include "internal.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/ssh_terminal/openers.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/local_execution.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/kernel/keyed_gate.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/exec_start.hpp"

namespace tarno::core::service::executions {

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using protocol::RpcError;
using protocol::SessionKind;
using protocol::SessionState;
using terminal::Session;

namespace {

// In seconds, so one day. A longer timeout is shortened to this, while a deduplication key over
// its own limit is refused.
constexpr std::uint64_t kMaxTimeout = 86'400;
constexpr std::size_t kMaxDedupeKey = 256;

RpcError invalid(std::string_view key) { return RpcError::localized("invalid_input", std::string(key)); }
RpcError unavailable() { return RpcError("not_found", "Execution is unavailable or expired."); }
RpcError not_yours() {
  return RpcError::localized("permission_denied", "core.the.execution.does.not.belong.to.565421b0");
}

// A cancel request does not yet count as an end: until the state moves on, the execution cannot be
// released and blocks a rotation of its caller's namespace.
bool running(SessionState state) { return state == SessionState::running || state == SessionState::cancel_requested; }

// What one start with a dedupe_key keeps in the store.
struct Dedupe {
  // Hash of the caller's id and the key, so the same key from two callers leads to two separate
  // records.
  std::string record_id;
  // Hash of target, command line and timeout; it tells a true repeat from a key used again for
  // something else.
  std::string signature;
  // Compared beside the signature: the same command under the same key but for another task is
  // refused too.
  std::optional<std::string> task_id;
  std::string kind;  // filled in under the lock, from the current namespace
};

// Under dedupe_lock, on the database pool: namespace, lookup and both
// reservations. Holds the quota permits it took, or the earlier execution.
struct Admission {
  // Stays empty when an earlier execution is reused, since nothing new will run.
  std::vector<kernel::Permit> permits;
  // Set only while that execution is still registered, so its id can be used at once.
  std::optional<std::string> reused;
};

// A null `dedupe` means the start has no key, and only the quota is reserved. Otherwise
// `dedupe->kind` is filled in here, and the later steps that complete or remove the record depend
// on it.
std::expected<Admission, protocol::Error> admit(Core& core, const std::string& caller,
                                                const std::optional<std::string>& requested, Dedupe* dedupe) {
  auto current = current_namespace(core.store(), caller);
  if (!current) return std::unexpected(std::move(current.error()));
  if (dedupe) {
    // A request that names no namespace stands for the legacy one. After a rotation it therefore
    // no longer matches and is refused, rather than running a command again whose record was
    // cleared.
    if (requested.value_or(std::string(kLegacyNamespace)) != *current)
      return std::unexpected(
          RpcError::localized("result_expired", "core.the.execution.deduplication.generation.changed.old.49b7aec4"));
    dedupe->kind = record_kind(caller, *current);
  }
  sessions::maintain_resources(core);
  Admission admission;
  if (dedupe) {
    // The outer result tells of a store failure, the inner optional of a missing record; only the
    // second lets the start go on.
    auto found = core.store().get<DedupeRecord>(dedupe->kind, dedupe->record_id);
    if (!found) return std::unexpected(std::move(found.error()));
    // Under the legacy namespace a record may also lie under the plain kind "dedupe", which names
    // no caller. Only this lookup goes there; a new record is inserted under `dedupe->kind`.
    if (!*found && *current == kLegacyNamespace) {
      found = core.store().get<DedupeRecord>("dedupe", dedupe->record_id);
      if (!found) return std::unexpected(std::move(found.error()));
    }
    if (*found) {
      const DedupeRecord& record = **found;
      if (record.signature != dedupe->signature || record.task_id != dedupe->task_id)
        return std::unexpected(invalid("core.this.deduplication.identifier.was.used.for.a2875d95"));
      // A record without an execution id belongs to a start that was reserved but never completed.
      // Like one whose session is gone, it is answered with `result_expired` and not started
      // again, because the command may already have run.
      if (record.execution_id && core.sessions->find(*record.execution_id)) {
        admission.reused = record.execution_id;
        return admission;
      }
      return std::unexpected(
          RpcError::localized("result_expired", "core.the.execution.result.was.released.or.eb1e5f95"));
    }
  }
  // The quota comes before the record: a start refused here leaves no record that would block its
  // key.
  auto permits = sessions::reserve_session(core, caller);
  if (!permits) return std::unexpected(std::move(permits.error()));
  if (dedupe) {
    // The key is reserved before anything runs, with no execution id yet; `start_execution` writes
    // the record again with the id once the session is registered. A false result means the
    // caller's kind already holds `kDedupeLimit` records.
    auto inserted = core.store().insert_bounded(
        dedupe->kind, dedupe->record_id, DedupeRecord{dedupe->signature, std::nullopt, dedupe->task_id}, kDedupeLimit);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    if (!*inserted)
      return std::unexpected(
          RpcError::localized("resource_limit", "core.deduplication.records.are.full.query.exec.aa882515"));
  }
  admission.permits = std::move(*permits);
  return admission;
}

// A start that ran nothing gives its key back; the error to answer: the
// start's own, or the withdrawal's when that failed too.
asio::awaitable<RpcError> withdraw(std::shared_ptr<Core> core, std::optional<Dedupe> dedupe, RpcError error) {
  // Without a key nothing was stored, so the error passes through unchanged.
  if (!dedupe) co_return error;
  // Runs while the caller still holds the gate for this record id, so a waiting repeat of the same
  // key looks the record up only after it is gone.
  auto job = blocking::database([core, dedupe] { return core->store().remove(dedupe->kind, dedupe->record_id); });
  auto removed = co_await std::move(job);
  if (!removed) co_return failure(removed.error());
  co_return error;
}

// Stops the execution when its time is up, unless it ended first.
asio::awaitable<void> time_limit(std::shared_ptr<Session> session, std::chrono::seconds limit) {
  // The coroutine owns a share of the session, so the session outlives the wait even if it is
  // removed from the registry meanwhile.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever finishes first decides: index 0 is the session's own end, index 1 the timer.
  auto first = co_await (session->ended.cancelled() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return;
  // The stop signal is given first and does not depend on the control message, whose result is
  // ignored.
  session->stop.cancel();
  (void)session->control.try_send(terminal::Close{});
}

// The registered execution of the caller, for exec.get and exec.output: any
// other session, and another caller's execution, look missing.
std::expected<std::pair<std::shared_ptr<Session>, protocol::SessionInfo>, RpcError> caller_execution(
    const dispatch::Call& call) {
  auto id = string(call.params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto session = call.core->sessions->find(*id);
  if (!session) return std::unexpected(unavailable());
  // One snapshot serves both the checks below and the caller's answer, so they speak of the same
  // moment.
  protocol::SessionInfo info = session->snapshot();
  if (info.kind != SessionKind::execution) return std::unexpected(unavailable());
  // Ownership is checked before the permission. In the other order, a permission error would
  // reveal that another caller's execution exists.
  if (sessions::owner(*call.core, info.id) != call.caller.client_id()) return std::unexpected(unavailable());
  // Having started the execution is not enough: the right to its target is asked for again at
  // every read.
  if (auto allowed = call.core->allowed(call.grant(), call.token, info.target, "exec"); !allowed)
    return std::unexpected(std::move(allowed.error()));
  return std::pair{std::move(session), std::move(info)};
}

}  // namespace

// Each caller has a namespace of its own. No entry is stored until its first rotation, and until
// then the legacy name applies.
std::expected<std::string, protocol::Error> current_namespace(const storage::Store& store, std::string_view caller) {
  auto stored = store.get<std::string>("execution_namespaces", caller);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return stored->value_or(std::string(kLegacyNamespace));
}

// Gives "dedupe:", the caller's hash, ":" and the namespace. With one kind per caller and
// namespace, a rotation can count and clear exactly the records of one generation.
std::string record_kind(std::string_view caller, std::string_view name_space) {
  return "dedupe:" + permissions::hash_token(caller) + ":" + std::string(name_space);
}

// For target "local", line L and a timeout of 30 the hashed text is "local:L:Some(30)", without a
// timeout "local:L:None". The result is stored, so changing this format would make a true repeat
// look like a key used for another command.
std::string request_signature(std::string_view target, std::string_view command_line,
                              std::optional<std::uint64_t> timeout_seconds) {
  const std::string timeout = timeout_seconds ? "Some(" + std::to_string(*timeout_seconds) + ")" : "None";
  return permissions::hash_token(std::string(target) + ":" + std::string(command_line) + ":" + timeout);
}

namespace {

// The arguments are taken by value because the coroutine keeps using them after it suspends. The
// order is to check, reserve, run, register and then complete the record; the failures up to the
// gate need no clean-up, as nothing is reserved yet.
asio::awaitable<std::expected<json::Value, RpcError>> start_execution(std::shared_ptr<Core> core, json::Value params,
                                                                      dispatch::Caller caller, std::string token) {
  const std::string caller_id = caller.client_id();
  // The permission is first checked on the raw target, so a caller without the right hears that
  // before any fault in the other members. A target that is not a string is checked as "local"
  // here, and the parsed one is checked again below.
  const auto& given_target = dispatch::member(params, "target");
  const std::string early_target = given_target.is_string() ? given_target.get<std::string>() : "local";
  if (auto allowed = core->allowed(caller.grant, token, early_target, "exec"); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto read = json::read<protocol::ExecStart>(params);
  if (!read) co_return std::unexpected(RpcError("invalid_input", read.error()));
  protocol::ExecStart start = std::move(*read);
  if (auto allowed = core->allowed(caller.grant, token, start.target, "exec"); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto task = operation_log::OperationTask{start.task_id, start.task_title}.validate();
  if (!task) co_return std::unexpected(std::move(task.error()));
  if (!start.cwd.starts_with('/') || start.command.empty())
    co_return std::unexpected(invalid("core.an.absolute.working.directory.and.a.665c96b9"));
  if (start.dedupe_key && (start.dedupe_key->empty() || start.dedupe_key->size() > kMaxDedupeKey))
    co_return std::unexpected(invalid("core.the.deduplication.identifier.must.contain.1.c26f582f"));
  // The line is built from command, directory and environment, and it is also what the signature
  // hashes, so a difference in it makes a repeated key a mismatch.
  auto line = config::executable_command(start.command, start.cwd, start.env);
  if (!line) co_return std::unexpected(std::move(line.error()));

  std::optional<Dedupe> dedupe;
  if (start.dedupe_key)
    dedupe = Dedupe{permissions::hash_token(caller_id + ":" + *start.dedupe_key),
                    request_signature(start.target, *line, start.timeout_seconds),
                    start.task_id,
                    {}};

  // The guard is held to the end of the coroutine. Two starts with the same key thus run one after
  // the other: the second waits until the first has stored its id, then finds it and answers with
  // that execution. Without a key, the starts of one caller queue behind each other.
  auto gate = kernel::keyed_gate(core->request_gates(), dedupe ? dedupe->record_id : caller_id);
  auto gate_guard = co_await gate->lock();
  Admission admission;
  {
    // Shared with `dedupe_management`, so no rotation falls between the namespace check and the
    // reservation. It is let go before connecting, so a slow host does not hold up the admission
    // of other starts.
    auto dedupe_guard = co_await core->dedupe_lock.lock();
    // The job works on its own copy and hands it back with `kind` filled in. Taking that copy over
    // below matters: the original has an empty kind, and completing or removing the record would
    // miss it.
    std::optional<Dedupe> copy = dedupe;
    using Admitted = std::expected<std::pair<Admission, std::optional<Dedupe>>, protocol::Error>;
    auto job = blocking::database([core, caller_id, requested = start.dedupe_namespace, copy]() mutable -> Admitted {
      auto admitted = admit(*core, caller_id, requested, copy ? &*copy : nullptr);
      if (!admitted) return std::unexpected(std::move(admitted.error()));
      return std::pair{std::move(*admitted), std::move(copy)};
    });
    auto admitted = co_await std::move(job);
    if (!admitted) co_return std::unexpected(failure(admitted.error()));
    admission = std::move(admitted->first);
    dedupe = std::move(admitted->second);
  }
  if (admission.reused) co_return json::to_value(protocol::ExecutionStarted{std::move(*admission.reused), true});

  std::shared_ptr<Session> session;
  if (start.target == "local") {
    auto running = terminal::execute_local(start.cwd, *line);
    auto local = co_await std::move(running);
    if (!local) {
      // No session came into being, so the key is given back and the same start may be tried
      // again.
      auto withdrawing = withdraw(core, dedupe, failure(local.error()));
      co_return std::unexpected(co_await std::move(withdrawing));
    }
    session = std::move(*local);
  } else {
    auto connecting = connections::connection(*core, start.target, std::nullopt);
    auto connection = co_await std::move(connecting);
    // After the attempt exactly one of `channel` and `failed` is set. Both ways to fail,
    // connecting and opening the channel, so share one withdrawal, and `*channel` below always has
    // a value.
    std::optional<ssh::SessionChannel> channel;
    std::optional<RpcError> failed;
    if (!connection) {
      failed = std::move(connection.error());
    } else {
      auto opening = connections::open_ssh_session_channel(*core, std::nullopt, *connection);
      auto opened = co_await std::move(opening);
      if (opened)
        channel = std::move(*opened);
      else
        failed = std::move(opened.error());
    }
    if (failed) {
      auto withdrawing = withdraw(core, dedupe, std::move(*failed));
      co_return std::unexpected(co_await std::move(withdrawing));
    }
    auto starting = ssh_terminal::open_session_on(*connection, std::move(*channel), *line, true);
    auto started = co_await std::move(starting);
    // The command line has been handed to the channel by now, so the key is not given back. The
    // record stays without an id, and a repeat gets `result_expired` instead of possibly running
    // the command twice.
    if (!started) co_return std::unexpected(std::move(started.error()));
    session = std::move(*started);
  }

  // The quota permits pass from the admission to the session here. On failure the record is kept,
  // as above, since the session was already started.
  auto added = sessions::add_session(*core, session, caller_id, std::move(admission.permits));
  if (!added) co_return std::unexpected(std::move(added.error()));
  const std::string id = session->id();
  // An agent's execution is recorded, except an unlabelled one on this
  // machine. Recording reads the grant and the settings.
  if (caller.grant && (start.target != "local" || task->task_id)) {
    auto recording = blocking::database([core, session, caller_id, command = start.command, label = *task] {
      record_mcp_execution(*core, session, caller_id, command, label);
      return true;
    });
    co_await std::move(recording);
  }

  if (dedupe) {
    // Replaces the reservation made in `admit` with the same record plus the execution id. Only
    // then can a repeat that waits at the gate be answered with this execution.
    auto job = blocking::database([core, record = *dedupe, id] {
      return core->store().put(record.kind, record.record_id, DedupeRecord{record.signature, id, record.task_id});
    });
    auto completed = co_await std::move(job);
    if (!completed) co_return std::unexpected(failure(completed.error()));
  }
  if (start.timeout_seconds) {
    // A timeout of 0 becomes 1 second and 100000 becomes 86400. The signature holds the value as
    // given, so 100000 and 86400 under one key still count as different starts.
    const auto seconds = std::clamp<std::uint64_t>(*start.timeout_seconds, 1, kMaxTimeout);
    // Detached, so the answer does not wait for the limit, which goes on after this request is
    // over.
    asio::co_spawn(co_await asio::this_coro::executor, time_limit(session, std::chrono::seconds(seconds)),
                   asio::detached);
  }
  co_return json::to_value(protocol::ExecutionStarted{id, false});
}

}  // namespace

std::expected<json::Value, RpcError> execution_summary(const dispatch::Call& call) {
  auto found = caller_execution(call);
  if (!found) return std::unexpected(std::move(found.error()));
  auto& [session, info] = *found;
  // Each stream is locked on its own and only for this count, after the snapshot was taken. While
  // the execution runs, the byte counts may therefore be newer than the state beside them.
  const std::uint64_t out = session->output.lock()->total();
  const std::uint64_t err = session->error_output.lock()->total();
  json::Value answer = json::Value::object();
  answer["execution_id"] = info.id;
  answer["state"] = json::to_value(info.state);
  // Null as long as the session has no exit code, so a client can tell that from an exit code of
  // 0.
  answer["exit_code"] = info.exit_code ? json::Value(*info.exit_code) : json::Value(nullptr);
  answer["stdout_bytes"] = out;
  answer["stderr_bytes"] = err;
  answer["read_action"] = "exec.output";
  return answer;
}

namespace {

std::expected<json::Value, RpcError> execution_output(const dispatch::Call& call) {
  bool error_stream = false;
  // A missing stream, or one that is not a string, selects stdout; only a string with another name
  // is refused.
  if (const auto& stream = dispatch::member(call.params, "stream"); stream.is_string()) {
    const auto& name = stream.get_ref<const std::string&>();
    if (name == "stderr")
      error_stream = true;
    else if (name != "stdout")
      return std::unexpected(RpcError("invalid_input", "Select stdout or stderr."));
  }
  auto found = caller_execution(call);
  if (!found) return std::unexpected(std::move(found.error()));
  auto& session = *found->first;
  // The lock is a temporary that lasts to the end of the whole expression, so the chosen buffer
  // stays locked while its output is put together. The other stream is not locked.
  auto read = error_stream ? compact_output(*session.error_output.lock(), call.params)
                           : compact_output(*session.output.lock(), call.params);
  if (!read) return read;
  (*read)["execution_id"] = found->second.id;
  (*read)["stream"] = error_stream ? "stderr" : "stdout";
  return read;
}

// Does not go through `caller_execution`, because an administrator may release any caller's
// execution and the refusals here name their reason.
std::expected<json::Value, RpcError> release_execution(const dispatch::Call& call) {
  auto id = string(call.params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto session = call.core->sessions->find(*id);
  if (!session) return std::unexpected(RpcError::localized("operation_failed", "core.session.not.found.61e31bc0"));
  const protocol::SessionInfo info = session->snapshot();
  if (info.kind != SessionKind::execution)
    return std::unexpected(invalid("core.only.independent.executions.can.be.released.3a2f77f1"));
  // An administrator skips both the permission and the ownership check; anyone else must pass
  // both.
  if (!call.admin()) {
    // For these targets a right to "exec" does not count; the token itself must pass the
    // administrator check.
    if (info.target.starts_with("adb:")) {
      if (auto admin = call.core->require_admin(call.token); !admin) return std::unexpected(std::move(admin.error()));
    } else if (auto allowed = call.core->allowed(call.grant(), call.token, info.target, "exec"); !allowed) {
      return std::unexpected(std::move(allowed.error()));
    }
    if (sessions::owner(*call.core, info.id) != call.caller.client_id()) return std::unexpected(not_yours());
  }
  // Checked after the ownership, so a caller does not learn whether someone else's execution is
  // still running.
  if (running(info.state))
    return std::unexpected(RpcError::localized("execution_running", "core.wait.for.execution.to.finish.or.81b7e070"));
  // A deduplication record for this execution is left in place. A later start with its key finds
  // the record but no session, and is told that the result has expired instead of running again.
  call.core->sessions->remove(info.id);
  return json::Value{{"released", true}};
}

asio::awaitable<std::expected<json::Value, RpcError>> dedupe_management(std::shared_ptr<Core> core, std::string method,
                                                                        json::Value params, std::string caller) {
  // Held until the job is done, so no start can reserve a key between the checks and the clearing
  // of the records.
  auto guard = co_await core->dedupe_lock.lock();
  // Any name but the status one rotates, so a further method routed here would rotate as well.
  const bool rotate = method != "exec.dedupe_status";
  auto job = blocking::database([core, rotate, params, caller]() -> std::expected<json::Value, protocol::Error> {
    auto& store = core->store();
    auto current = current_namespace(store, caller);
    if (!current) return std::unexpected(std::move(current.error()));
    const std::string old_kind = record_kind(caller, *current);
    // Counts the records of the caller's current namespace only; those under the plain kind
    // "dedupe" are not included.
    auto used = store.count(old_kind);
    if (!used) return std::unexpected(std::move(used.error()));
    if (!rotate) return json::Value{{"limit", kDedupeLimit}, {"namespace", *current}, {"used", *used}};

    // The caller must name the namespace it wants to end. A rotation sent twice is thus refused
    // the second time, because the first one has already changed the name.
    const auto& expected = dispatch::member(params, "expected_namespace");
    if (!expected.is_string() || expected.get_ref<const std::string&>() != *current ||
        !dispatch::flag_param(params, "acknowledge_unknown_results"))
      return std::unexpected(invalid("core.rotation.requires.the.current.generation.and.83831203"));
    // Clearing the records would cut a running execution off from its key, so the caller's own
    // executions must end first. Those of other callers do not matter.
    for (const auto& session : core->sessions->all()) {
      const protocol::SessionInfo info = session->snapshot();
      if (info.kind == SessionKind::execution && running(info.state) && sessions::owner(*core, info.id) == caller)
        return std::unexpected(
            RpcError::localized("execution_running", "core.end.this.access.configuration.s.executions.ad2d0d21"));
    }
    const std::string fresh = platform::uuid_v4_string();
    // The new name is stored before the old records are cleared. If the clearing fails, the
    // leftovers lie under a kind that is no longer used; in the other order, a failure in between
    // would leave the old namespace valid with its keys forgotten, and a repeat could run again.
    if (auto put = store.put("execution_namespaces", caller, fresh); !put)
      return std::unexpected(std::move(put.error()));
    if (auto cleared = store.clear_kind(old_kind); !cleared) return std::unexpected(std::move(cleared.error()));
    // Nothing can have been reserved under the new name yet, as the lock is still held, so the
    // count is 0 without asking the store.
    return json::Value{{"limit", kDedupeLimit}, {"namespace", fresh}, {"previous_namespace", *current}, {"used", 0}};
  });
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(failure(done.error()));
  co_return std::move(*done);
}

}  // namespace

}  // namespace tarno::core::service::executions

namespace tarno::core::service::dispatch {
namespace {

namespace asio = boost::asio;
namespace executions = service::executions;

asio::awaitable<Result> exec_start(Call call) {
  // The coroutine may outlast the caller's own hold on the core, so it takes a share before its
  // first suspension.
  auto core = call.core->shared_from_this();
  auto starting =
      executions::start_execution(core, std::move(call.params), std::move(call.caller), std::move(call.token));
  co_return co_await std::move(starting);
}

asio::awaitable<Result> exec_dedupe(Call call) {
  auto core = call.core->shared_from_this();
  // Only the caller's id is passed on, so status and rotation reach no other caller's namespace.
  auto managing =
      executions::dedupe_management(core, std::move(call.method), std::move(call.params), call.caller.client_id());
  co_return co_await std::move(managing);
}

// The separate params argument goes unused in these three: the functions they call read
// `call.params`.
Result exec_get(const Call& call, const json::Value&) { return executions::execution_summary(call); }
Result exec_output(const Call& call, const json::Value&) { return executions::execution_output(call); }
Result exec_release(const Call& call, const json::Value&) { return executions::release_execution(call); }

constexpr auto kSessions = events::ResourceKind::sessions;

// Starting and releasing change the set of sessions and publish that; the reads and the two
// deduplication methods publish nothing. The rights to a target and the ownership are checked
// inside the functions above, so a new method here needs its own checks.
constexpr Method kMethods[] = {
    async_method<exec_start>("exec.start", Access::open).publishes(kSessions),
    sync_method<exec_get>("exec.get", Access::open, Runs::worker),
    sync_method<exec_output>("exec.output", Access::open, Runs::worker),
    sync_method<exec_release>("exec.release", Access::open, Runs::worker).publishes(kSessions),
    async_method<exec_dedupe>("exec.dedupe_status", Access::open),
    async_method<exec_dedupe>("exec.dedupe_rotate", Access::open),
};

}  // namespace

std::span<const Method> execution_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
