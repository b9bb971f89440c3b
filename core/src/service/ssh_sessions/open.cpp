// session.open: an interactive shell on a saved SSH host, plain, through
// one of the host's terminal profiles, or attached to a tmux or screen
// session. The caller's grant is read again after every wait, so that a
// grant revoked or narrowed meanwhile stops the open at the next step.
//
// A client request id makes the open idempotent: its record in the store
// names the terminal the first request opened, and a repeat with the same
// arguments answers that terminal. A record lives while its terminal does
// and a day after; older ones are dropped at the caller's next keyed open,
// so old ids never fill the caller's table for good.
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "impl.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/operation_log/records.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/service/remote_sessions.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/service/ssh_terminals.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/kernel/keyed_gate.hpp"
#include "tarno/kernel/task_tracker.hpp"

namespace tarno::core::service::ssh_sessions {

namespace asio = boost::asio;
using protocol::Error;
using protocol::Grant;
using protocol::RpcError;

namespace {

constexpr std::size_t kRequestIdMost = 128;
constexpr std::size_t kRemoteKeyMost = 256;

// A clock set before 1970 gives 0. Casting a negative count to unsigned would give an enormous
// time instead.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// An absent key, null and a value of another type all come back as nullopt, without an error.
std::optional<std::string> text_member(const json::Value& params, std::string_view key) {
  const auto& value = dispatch::member(params, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The task fields as the JSON reader reads them, for its messages.
struct TaskFields {
  std::optional<std::string> task_id;
  std::optional<std::string> task_title;
  friend constexpr auto json_record(json::tag<TaskFields>) {
    // Unknown keys must be ignored, because this record is read from the whole parameter object,
    // which also holds target, kind, mode and the rest.
    return json::record<TaskFields>("TaskFields", json::field("task_id", &TaskFields::task_id),
                                    json::field("task_title", &TaskFields::task_title))
        .ignore_unknown();
  }
};

// What one open knows of its caller and target, for the re-checks.
struct Access {
  // Filled once in open() and kept in its frame, so the references that recheck() takes stay valid
  // across the waits.
  std::shared_ptr<Core> core;
  std::string token;
  std::string target;
  bool remote = false;
};

// The caller's grant read afresh, checked for the target with "terminal"
// (and "remote_sessions" for an attach); the grant as read.
asio::awaitable<std::expected<std::optional<Grant>, RpcError>> recheck(const Access& access) {
  // The lookup goes by token each time instead of reusing the grant that came with the call, which
  // is what lets a change made since then take effect.
  auto resolving = blocking::database([core = access.core, token = access.token] { return core->grant(token); });
  auto grant = co_await std::move(resolving);
  if (!grant) co_return std::unexpected(failure(grant.error()));
  if (auto allowed = access.core->allowed(*grant, access.token, access.target, "terminal"); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (access.remote) {
    if (auto allowed = access.core->allowed(*grant, access.token, access.target, "remote_sessions"); !allowed)
      co_return std::unexpected(std::move(allowed.error()));
  }
  // Handed back so that open() can test the further capabilities of a profile against this same
  // reading.
  co_return std::move(*grant);
}

// ---- The records of request ids ----

// What the record of a request needs now: nothing, its end noted, or its
// removal.
enum class Keep { as_is, mark_ended, remove };

// Decides from the record, the live sessions and the given time alone, and changes nothing. It can
// therefore run once on the listing and again under the gates.
Keep judge(Core& core, const OpenRequest& record, std::uint64_t now) {
  // The subtraction is unsigned, so the end is capped at `now`. With now 1,000 and an end of
  // 4,000, after the clock was set back, the age is 1,000 - 1,000 = 0 and the record stays;
  // without the cap it would wrap to a huge age and the record would be removed.
  if (record.ended_ms) return now - std::min(now, *record.ended_ms) >= kOpenRequestKeptMs ? Keep::remove : Keep::as_is;
  if (record.session_id) {
    if (auto session = core.sessions->find(*record.session_id); session && !session->snapshot().ended())
      return Keep::as_is;
  }
  // Its terminal ended or is gone, or its open never completed.
  return Keep::mark_ended;
}

// Drops the caller's records a day past their terminal's end and notes the
// end of those whose terminal is gone. A record whose request is running
// (its gate is held) is left to that request.
asio::awaitable<std::expected<void, RpcError>> prune_requests(std::shared_ptr<Core> core, std::string kind) {
  // Works in two passes: the listing picks candidates and locks their gates, then a second read
  // judges them again and applies the changes.
  auto listing = blocking::database([core, kind] { return core->store().entries_text(kind); });
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(failure(entries.error()));
  const std::uint64_t now = now_ms();
  std::vector<kernel::MutexGuard> held;
  std::vector<std::string> ids;
  for (const auto& [id, text] : *entries) {
    // A record whose text cannot be read is passed over, so it does not make the caller's open
    // fail.
    auto record = json::read_text<OpenRequest>(text);
    if (!record || judge(*core, *record, now) == Keep::as_is) continue;
    // The same name that open() and note_end() build, which is what makes the three exclude one
    // another for a given request.
    auto gate = kernel::keyed_gate(core->request_gates(), kind + ":" + id);
    // Only tried, not waited for, since open() calls this while holding its own request gate. Two
    // opens that each waited for the other's gate would block for good.
    auto guard = gate->try_lock();
    if (!guard) continue;
    // The guards live until this coroutine returns, so no request can touch these records between
    // the second read and the write.
    held.push_back(std::move(*guard));
    ids.push_back(id);
  }
  if (ids.empty()) co_return std::expected<void, RpcError>{};
  // Read again under the gates: a request may have completed its record
  // between the listing and the gate.
  auto applying = blocking::database([core, kind, ids = std::move(ids), now]() -> std::expected<void, Error> {
    std::vector<storage::Store::Change> changes;
    for (const auto& id : ids) {
      // An error here abandons the batch before apply(), so none of the collected changes is
      // written.
      auto record = core->store().get<OpenRequest>(kind, id);
      if (!record) return std::unexpected(std::move(record.error()));
      // The record was removed after the listing.
      if (!*record) continue;
      switch (judge(*core, **record, now)) {
        case Keep::as_is:
          break;
        case Keep::remove:
          changes.push_back(storage::Store::Change::remove(kind, id));
          break;
        // The end is the time it was noticed, not the time it happened, so the record is kept for
        // a day from now. An open that failed halfway is treated the same way.
        case Keep::mark_ended:
          (*record)->ended_ms = now;
          changes.push_back(storage::Store::Change::put(kind, id, **record));
          break;
      }
    }
    return core->store().apply(changes);
  });
  auto applied = co_await std::move(applying);
  if (!applied) co_return std::unexpected(failure(applied.error()));
  co_return std::expected<void, RpcError>{};
}

// Notes the terminal's end in its request's record once it has ended.
asio::awaitable<void> note_end(std::shared_ptr<terminal::Session> session, std::weak_ptr<Core> weak, std::string kind,
                               std::string key) {
  // The task holds the session while it waits but the core only weakly, so a long-lived terminal
  // does not keep the core alive through it.
  co_await session->ended.cancelled();
  const std::string id = session->id();
  // The id was copied first; the session is let go before the waits for the gate and the database.
  session.reset();
  auto core = weak.lock();
  // The record is then left without an end. A later prune finds no live terminal for it and notes
  // the end itself.
  if (!core || core->stopping()) co_return;
  auto gate = kernel::keyed_gate(core->request_gates(), kind + ":" + key);
  // open() holds this gate until it returns, so a terminal that ends at once is noted only after
  // its open has finished.
  auto guard = co_await gate->lock();
  // The outcome is ignored on purpose of the flow: a record that could not be written still has no
  // end, and the next prune picks it up.
  auto noting = blocking::database([core, kind, key, id]() -> std::expected<void, Error> {
    auto record = core->store().get<OpenRequest>(kind, key);
    if (!record) return std::unexpected(std::move(record.error()));
    // Leaves the record alone if it is gone, names another terminal or already has an end.
    // Overwriting an earlier end would prolong its day.
    if (!*record || (*record)->session_id != id || (*record)->ended_ms) return {};
    (*record)->ended_ms = now_ms();
    return core->store().put(kind, key, **record);
  });
  (void)co_await std::move(noting);
}

// Wraps a channel that is already open as an awaitable, the form in which open_desktop_terminal
// takes it.
asio::awaitable<std::expected<ssh::SessionChannel, RpcError>> ready_channel(ssh::SessionChannel channel) {
  co_return std::move(channel);
}

// The parameters of an open, checked before any work.
struct Request {
  // `record` serves both for comparing a repeat with the first request and as what gets stored.
  // `key` is empty when the client sent no request id, and the open is then not idempotent.
  OpenRequest record;
  operation_log::OperationTask task;
  std::optional<std::string> key;
};

std::expected<Request, RpcError> read_request(const Call& call) {
  auto target = string(call.params, "target");
  if (!target) return std::unexpected(std::move(target.error()));
  // The right to the target is tested before the remaining parameters, so a caller without it gets
  // that refusal and no detail about the others.
  if (auto allowed = call.core->allowed(call.grant(), call.token, *target, "terminal"); !allowed)
    return std::unexpected(std::move(allowed.error()));
  // A missing kind or mode does not equal the expected string, so both must be given explicitly.
  const auto& kind = dispatch::member(call.params, "kind");
  const auto& mode = dispatch::member(call.params, "mode");
  if (target->empty() || *target == "local" || target->starts_with("serial:") || kind != json::Value("ssh") ||
      mode != json::Value("shell"))
    return std::unexpected(RpcError("invalid_input", "Select a saved SSH host and use kind ssh and mode shell."));

  Request r;
  r.record.target = std::string(*target);
  r.record.profile_id = text_member(call.params, "terminal_profile_id");
  r.record.run_startup = dispatch::flag_param(call.params, "run_startup");
  // Null and absent both mean an ordinary open. Once a key is given it must be a string of 1 to
  // 256 bytes, and it excludes a profile and a startup command.
  if (!dispatch::member(call.params, "remote_session_key").is_null()) {
    auto key = string(call.params, "remote_session_key");
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->empty() || key->size() > kRemoteKeyMost || r.record.profile_id || r.record.run_startup)
      return std::unexpected(RpcError::localized("invalid_input", "core.remote_sessions.invalid_request"));
    if (auto allowed = call.core->allowed(call.grant(), call.token, *target, "remote_sessions"); !allowed)
      return std::unexpected(std::move(allowed.error()));
    r.record.remote_session_key = std::string(*key);
  }
  // The rights add up: a profile needs "profiles.manage", and running its startup command needs
  // "exec" as well. A startup command without a profile has nothing to run and is refused.
  if (r.record.profile_id) {
    if (auto allowed = call.core->allowed(call.grant(), call.token, *target, "profiles.manage"); !allowed)
      return std::unexpected(std::move(allowed.error()));
    if (r.record.run_startup) {
      if (auto allowed = call.core->allowed(call.grant(), call.token, *target, "exec"); !allowed)
        return std::unexpected(std::move(allowed.error()));
    }
  } else if (r.record.run_startup) {
    return std::unexpected(RpcError("invalid_input", "Select a saved SSH session to run its startup command."));
  }
  // Parameters that are not an object are read as an empty one, which leaves both task fields
  // unset.
  auto fields = json::read<TaskFields>(call.params.is_object() ? call.params : json::Value::object());
  if (!fields) return std::unexpected(RpcError("invalid_input", std::move(fields.error())));
  auto task = operation_log::OperationTask{fields->task_id, fields->task_title}.validate();
  if (!task) return std::unexpected(std::move(task.error()));
  r.task = std::move(*task);
  // Of the task, only the id goes into the stored record; the title stays with the request.
  r.record.task_id = r.task.task_id;
  auto key = session_request_key(call.params);
  if (!key) return std::unexpected(std::move(key.error()));
  r.key = std::move(*key);
  return r;
}

// What an open holds until it returns, released in reverse order.
struct Held {
  // Members are destroyed last to first, so the request gate opens after the host gate and any
  // permits are released. A repeat waiting on that gate starts with those already free.
  kernel::MutexGuard request;
  std::vector<kernel::Permit> permits;
  kernel::MutexGuard host;
};

}  // namespace

// Gives nullopt for no id and an error for an empty one, one over 128 bytes or one that is not a
// string. The result is a hash, so the client's own text appears neither in the store key nor in
// the gate name.
std::expected<std::optional<std::string>, RpcError> session_request_key(const json::Value& params) {
  const auto& id = dispatch::member(params, "request_id");
  if (id.is_null()) return std::nullopt;
  if (!id.is_string() || id.get_ref<const std::string&>().empty() ||
      id.get_ref<const std::string&>().size() > kRequestIdMost)
    return std::unexpected(RpcError("invalid_input", "Invalid session request id."));
  return permissions::hash_token(id.get_ref<const std::string&>());
}

// Each caller has a table of its own, so the same request id from two callers leads to two
// separate records.
std::string request_kind(std::string_view caller) { return "terminal_open:" + permissions::hash_token(caller); }

asio::awaitable<Result> open(Call call) {
  auto request = read_request(call);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto core = call.core->shared_from_this();
  const std::string caller = call.caller.client_id();
  const std::string kind = request_kind(caller);
  const OpenRequest& wanted = request->record;
  const Access access{core, call.token, wanted.target, wanted.remote_session_key.has_value()};
  const std::optional<std::string>& key = request->key;

  Held held;
  std::shared_ptr<kernel::Mutex> request_gate;
  // Held until the open returns. A second request with the same id waits here, then finds the
  // completed record below and answers with the same terminal instead of opening another.
  if (key) {
    request_gate = kernel::keyed_gate(core->request_gates(), kind + ":" + *key);
    held.request = co_await request_gate->lock();
  }
  auto checking = recheck(access);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));

  if (key) {
    auto reading = blocking::database([core, kind, k = *key] { return core->store().get<OpenRequest>(kind, k); });
    auto stored = co_await std::move(reading);
    if (!stored) co_return std::unexpected(failure(stored.error()));
    if (*stored) {
      const OpenRequest& first = **stored;
      // A reused id must carry the same arguments, or the caller would get a terminal it did not
      // ask for.
      if (!first.same_request(wanted))
        co_return std::unexpected(
            RpcError("invalid_input", "This request id was used for a different terminal request."));
      std::shared_ptr<terminal::Session> session;
      // A record without a session id belongs to an open that did not complete. It is answered
      // like a vanished terminal, so a retry does not silently start a second shell.
      if (first.session_id) session = core->sessions->find(*first.session_id);
      if (!session)
        co_return std::unexpected(
            RpcError("result_expired", "Previous terminal is unavailable. Check before opening another session."));
      co_return co_await descriptor_of(std::move(session), caller);
    }
  }

  sessions::maintain_resources(*core);
  // Reserved before any connection is made, so a caller over its limit is refused without work on
  // the host.
  auto permits = sessions::reserve_session(*core, caller);
  if (!permits) co_return std::unexpected(std::move(permits.error()));
  held.permits = std::move(*permits);
  std::shared_ptr<kernel::Mutex> host_gate;
  // Attaches to one target take turns from here to their return, covering both the lookup of the
  // remote session and the attach itself. Other opens do not wait on this gate.
  if (access.remote) {
    host_gate = kernel::keyed_gate(core->host_gates(), wanted.target);
    held.host = co_await host_gate->lock();
  }
  checking = recheck(access);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));

  auto connecting = connections::connection(*core, wanted.target, std::nullopt);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  std::optional<remote_sessions::RemoteSession> mux;
  if (access.remote) {
    checking = recheck(access);
    if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
    auto finding = remote_sessions::find_mux(*core, {*connection, std::nullopt}, *wanted.remote_session_key);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(std::move(found.error()));
    mux = std::move(*found);
  }

  auto opening = connections::open_ssh_session_channel(*core, std::nullopt, *connection);
  auto channel = co_await std::move(opening);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  // This reading is kept, since the profile and startup rights below must be tested against the
  // grant as it is after the channel was opened.
  checking = recheck(access);
  auto grant = co_await std::move(checking);
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  std::optional<protocol::SshTerminalProfile> profile;
  if (wanted.profile_id) {
    if (auto allowed = core->allowed(*grant, call.token, wanted.target, "profiles.manage"); !allowed)
      co_return std::unexpected(std::move(allowed.error()));
    // The profile is looked up now rather than at the start, so the saved version of this moment
    // is used, and one deleted in the meantime gives not_found.
    auto finding = blocking::database(
        [core, target = wanted.target, id = *wanted.profile_id] { return connections::host(*core, target); });
    auto host = co_await std::move(finding);
    if (!host) co_return std::unexpected(failure(host.error()));
    for (const auto& saved : host->terminal_profiles)
      if (saved.id == *wanted.profile_id) profile = saved;
    if (!profile) co_return std::unexpected(RpcError("not_found", "The saved SSH session is unavailable."));
    if (wanted.run_startup) {
      if (auto allowed = core->allowed(*grant, call.token, wanted.target, "exec"); !allowed)
        co_return std::unexpected(std::move(allowed.error()));
    }
  }

  if (key) {
    // Done before the insert, so that expired records give up their places before the limit is
    // applied.
    auto pruning = prune_requests(core, kind);
    if (auto pruned = co_await std::move(pruning); !pruned) co_return std::unexpected(std::move(pruned.error()));
    // Stored before the terminal starts and still without a session id. If a later step fails, the
    // record stays: a repeat gets result_expired, a later prune notes its end, and it is removed a
    // day after that.
    auto inserting = blocking::database(
        [core, kind, k = *key, wanted] { return core->store().insert_bounded(kind, k, wanted, kOpenRequestLimit); });
    auto inserted = co_await std::move(inserting);
    if (!inserted) co_return std::unexpected(failure(inserted.error()));
    if (!*inserted) co_return std::unexpected(RpcError("resource_limit", "The terminal request ID limit was reached."));
  }

  std::shared_ptr<terminal::Session> session;
  std::optional<ssh_terminal::StartGate> start;
  if (mux) {
    auto attaching =
        ssh_terminal::open_mux_terminal(*connection, std::move(*channel), mux->attach_command(), mux->key, mux->name);
    auto attached = co_await std::move(attaching);
    if (!attached) co_return std::unexpected(std::move(attached.error()));
    session = std::move(*attached);
    // The attach is another wait, so the grant is read once more. The session is already running
    // by then and must be stopped explicitly, as nothing has registered it yet.
    checking = recheck(access);
    if (auto checked = co_await std::move(checking); !checked) {
      session->stop.cancel();
      co_return std::unexpected(std::move(checked.error()));
    }
  } else if (!profile) {
    auto plain = ssh_terminal::open_session_on(*connection, std::move(*channel), std::nullopt, true);
    auto opened = co_await std::move(plain);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    session = std::move(*opened);
  } else {
    // Only this branch yields a start gate; for a plain shell or an attach `start` stays empty.
    auto desktop = ssh_terminal::open_desktop_terminal(*connection, ready_channel(std::move(*channel)),
                                                       std::move(profile), wanted.run_startup, true);
    auto opened = co_await std::move(desktop);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    session = std::move(opened->session);
    start = std::move(opened->gate);
  }

  // The recording names the owner as the operation log does; registration
  // gives the same actor to the shared-control record.
  auto planning = blocking::run([core, session, caller, task = request->task] {
    return sessions::plan_recording(*core, *session, caller, task, std::nullopt);
  });
  auto plan = co_await std::move(planning);
  session->retain = true;
  // The permits move out of `held` here, so its release at the end of the open no longer covers
  // them. A missing plan does not fail the open; the terminal is registered without one.
  auto added = sessions::add_session_with_task(*core, session, caller, std::move(held.permits),
                                               plan ? std::move(*plan) : std::nullopt);
  if (!added) co_return std::unexpected(std::move(added.error()));

  if (key) {
    // The same arguments plus the terminal's id, so that a repeat compares equal and finds the
    // session.
    OpenRequest completed = wanted;
    completed.session_id = session->id();
    auto saving =
        blocking::database([core, kind, k = *key, completed] { return core->store().put(kind, k, completed); });
    if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(failure(saved.error()));
    // Spawned after the save, because note_end() acts only on a record that names this terminal.
    core->tasks().spawn(note_end(session, core, kind, *key));
  }
  // Sent last, when the terminal is registered and its record is complete, so no earlier failure
  // can follow the start signal.
  if (start) (void)start->try_send(std::monostate{});
  co_return co_await descriptor_of(std::move(session), caller);
}

}  // namespace tarno::core::service::ssh_sessions
