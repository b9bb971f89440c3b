// session.*: the SSH terminals of agents and the desktop. This file holds
// the access rules, the dispatch that every per-terminal method passes
// (lookup, access lock, grant, visibility) and the reads: list, get,
// attach, read and screen. Opening is in open.cpp, typing and
// control in control.cpp.
#include "tarno/core/service/ssh_sessions.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "impl.hpp"
#include "tarno/core/operation_log/records.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/executions.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::service::ssh_sessions {

namespace asio = boost::asio;
using protocol::RpcError;
using protocol::SessionInfo;
using protocol::SessionState;

namespace {

// Counts raw bytes for one session.read. The full reply carries the same chunk twice, as text and
// as base64, and base64 grows it by a third: 65,536 bytes become about 87,400 characters.
constexpr std::uint64_t kReadLimit = 65'536;
// Both screen limits count bytes of UTF-8, and only compact replies are cut to them.
constexpr std::uint64_t kScreenDefault = 4'096;
constexpr std::uint64_t kScreenMost = 32'768;
// Longest wait for room in a terminal's control queue. A caller that holds the access lock keeps
// it for this whole time.
constexpr std::chrono::seconds kSendLimit{5};
constexpr std::string_view kDesktop = terminal::kDesktopCaller;

// A terminal asked to stop still counts as live, because it takes control messages until it has
// really ended.
bool live(SessionState state) { return state == SessionState::running || state == SessionState::cancel_requested; }

RpcError stale_control() {
  return RpcError("stale_control", "Terminal control changed. Refresh the session before sending input.");
}

}  // namespace

// ---- Rules ----

terminal::Actor integration_actor(const protocol::Grant& grant) {
  // The id is filled in even when the name is withheld, since the access rules compare ids only.
  return {grant.id, grant.shared_terminal_identity ? std::string() : grant.name};
}

// Stricter than live(): sharing stops as soon as a cancel is requested, and also when an
// integration takes control, because the controller is then no longer the desktop.
bool desktop_shares_input(SessionState state, const terminal::PtyAccess& record) {
  return state == SessionState::running && record.actor.id == kDesktop && record.controller.id == kDesktop;
}

// The controller is not tested here. For a desktop terminal handed to a grant, pass_control
// records that grant in controlling_grant, and this is what keeps the terminal visible to it.
bool visible(const SessionInfo& info, const terminal::PtyAccess& record, std::string_view caller) {
  return caller == kDesktop || record.actor.id == caller ||
         (record.controlling_grant && *record.controlling_grant == caller) || desktop_shares_input(info.state, record);
}

// The generation is compared first, so a caller with an old view is told to refresh before it
// hears about rights. With the record at generation 4, a call carrying 3 gets stale_control even
// from the controller itself.
std::expected<void, RpcError> check_act(Act act, const json::Value& params, const terminal::PtyAccess& record,
                                        SessionState state, std::string_view caller) {
  // A missing generation is treated like a wrong one, so no act passes without it.
  const auto generation = dispatch::unsigned_param(params, "generation");
  if (!generation || *generation != record.generation) return std::unexpected(stale_control());
  const bool controls = record.controller.id == caller;
  // Shared input relaxes the rule for typing alone; the other acts need real control of the
  // terminal.
  if (!controls && !(act == Act::input && desktop_shares_input(state, record))) return std::unexpected(denied());
  if (!live(state)) return std::unexpected(ended());
  // Control is not enough to close. A grant that was handed a desktop terminal can type into it,
  // but only the desktop or the actor that opened a terminal may close it.
  if (act == Act::close && caller != kDesktop && caller != record.actor.id) return std::unexpected(denied());
  return {};
}

// Builds the next record and leaves the current one as it is; the caller must store the result
// under the access lock. A desktop terminal at generation 1 given to grant g becomes generation 2
// with controlling_grant g. Given back, it becomes generation 3 with controlling_grant cleared.
terminal::PtyAccess pass_control(const terminal::PtyAccess& record, const terminal::Actor& controller) {
  terminal::PtyAccess next = record;
  // The step makes every generation handed out earlier stale, so input prepared before the change
  // of control is refused by check_act.
  ++next.generation;
  if (record.actor.id == kDesktop && controller.id != kDesktop)
    next.controlling_grant = controller.id;
  else
    next.controlling_grant.reset();
  next.controller = controller;
  return next;
}

// ---- Shared pieces ----

RpcError denied() { return RpcError("permission_denied", "This integration cannot access this SSH terminal."); }
RpcError ended() { return RpcError::localized("disconnected", "ui.terminal.ended.03b770b7"); }
RpcError invalid_terminal_input() { return RpcError("invalid_input", "Invalid terminal input or size."); }

// The caller must hold the access lock, so that the record does not change while it is described.
// The answer depends on who asks, because can_input is worked out for this caller.
json::Value descriptor(const SessionInfo& info, const terminal::PtyAccess& record, std::string_view caller) {
  const bool shared = desktop_shares_input(info.state, record);
  json::Value out = json::Value::object();
  out["session"] = json::to_value(info);
  out["actor"] = json::to_value(record.actor);
  out["controller"] = json::to_value(record.controller);
  out["generation"] = record.generation;
  out["shared_input"] = shared;
  // With a cancel pending, shared input is already off, while the controller itself still reads
  // true here until the terminal ends.
  out["can_input"] = shared || (live(info.state) && record.controller.id == caller);
  return out;
}

// Takes the access lock itself, unlike descriptor. It makes no visibility check, so that has to be
// settled by whoever calls it.
asio::awaitable<Result> descriptor_of(SessionPtr session, std::string caller) {
  auto guard = co_await session->pty_access.lock.lock();
  if (!session->pty_access.record) co_return std::unexpected(denied());
  co_return descriptor(session->snapshot(), *session->pty_access.record, caller);
}

asio::awaitable<std::expected<void, RpcError>> send(terminal::Session& session, terminal::Control message) {
  auto sending = session.control.send(std::move(message));
  // The result has two layers: an empty outer one means that the time ran out with the queue still
  // full, and a false inner one that the terminal no longer receives.
  auto sent = co_await kernel::with_timeout(kSendLimit, std::move(sending));
  if (!sent) co_return std::unexpected(RpcError("terminal_busy", "The terminal input queue is full."));
  if (!*sent) co_return std::unexpected(ended());
  co_return std::expected<void, RpcError>{};
}

namespace {

// ---- Reads ----

Result read(const Call& call, Terminal& t) {
  auto& session = *t.session;
  // Only the JSON value true selects the compact form; 1 or "true" gets the full reply.
  if (dispatch::member(call.params, "compact") == json::Value(true)) {
    // The temporary lock lives to the end of this statement, so the compact text is made from
    // output that cannot grow meanwhile.
    auto compact = executions::compact_output(*session.output.lock(), call.params);
    if (!compact) return compact;
    (*compact)["id"] = t.info.id;
    (*compact)["state"] = json::to_value(t.info.state);
    return compact;
  }
  const std::uint64_t cursor = dispatch::unsigned_param(call.params, "cursor").value_or(0);
  // The lock is dropped after this statement, and the encoding below does not hold up new output.
  auto chunk = session.output.lock()->read(cursor, kReadLimit);
  json::Value out = descriptor(t.info, *t.record, call.caller.client_id());
  out["text"] = text::utf8::lossy(text::utf8::as_text(chunk.bytes.data(), chunk.bytes.size()));
  // The exact bytes. The text above may lose a character that the chunk edge splits, while data
  // joined over two reads stays whole.
  out["data"] = text::base64::encode(chunk.bytes);
  out["cursor"] = chunk.next;
  out["gap"] = chunk.gap;
  return out;
}

Result screen(const Call& call, Terminal& t) {
  auto& session = *t.session;
  // Recorder, then screen, then output, as the output path takes them, so
  // that the cursor and the contents describe the same moment.
  auto recording = session.recorder.lock();
  auto held = session.screen.lock();
  // The screen model is optional, and without one there is nothing to show.
  if (!*held) return std::unexpected(ended());
  // Asks for no bytes from the far end of the buffer, so that only the end position comes back.
  const std::uint64_t end = session.output.lock()->read(std::numeric_limits<std::uint64_t>::max(), 0).next;
  const terminal::Screen& model = **held;
  const std::string contents = model.plain_text();
  const std::string caller = call.caller.client_id();
  json::Value out = descriptor(t.info, *t.record, caller);
  const bool compact = dispatch::member(call.params, "compact") == json::Value(true);
  if (compact) {
    std::uint64_t limit = dispatch::unsigned_param(call.params, "limit").value_or(kScreenDefault);
    // A limit of 0 becomes 1, and 100,000 becomes 32,768.
    limit = std::clamp<std::uint64_t>(limit, 1, kScreenMost);
    const std::string_view cut = text::utf8::prefix_within(contents, limit);
    out["screen"] = std::string(cut);
    out["truncated"] = cut.size() < contents.size();
  } else {
    out["screen"] = contents;
    // The formatted screen is added for the desktop alone, and only in the full form.
    if (caller == kDesktop) out["formatted"] = text::base64::encode(model.formatted());
  }
  out["cursor"] = end;
  out["alternate"] = model.alternate();
  // False when the model's size differs from the rows and columns of the snapshot, for example 24
  // by 80 against 30 by 100.
  out["screen_exact_size"] = model.size() == terminal::ScreenSize{t.info.rows, t.info.cols};
  return out;
}

// Locks one terminal at a time, so each entry is consistent in itself but the list as a whole is
// not one moment. Terminals that the caller may not see are left out without an error.
asio::awaitable<Result> list_sessions(Call call) {
  const std::string caller = call.caller.client_id();
  json::Value sessions = json::Value::array();
  for (auto& session : call.core->sessions->all()) {
    auto guard = co_await session->pty_access.lock.lock();
    const auto& record = session->pty_access.record;
    if (!record) continue;
    const SessionInfo info = session->snapshot();
    if (!visible(info, *record, caller)) continue;
    // Visibility alone is not enough: the grant must also allow terminals on this target.
    if (!call.core->allowed(call.grant(), call.token, info.target, "terminal")) continue;
    sessions.push_back(descriptor(info, *record, caller));
  }
  co_return json::Value{{"sessions", std::move(sessions)}};
}

// The common dispatch of every method that names one terminal.
asio::awaitable<Result> one_terminal(Call call) {
  auto id = string(call.params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto session = call.core->sessions->find(*id);
  if (!session) co_return std::unexpected(RpcError("not_found", "SSH terminal is unavailable."));
  // Built after the wait: GCC 12 mishandles a co_await inside an aggregate's
  // initializer.
  auto guard = co_await session->pty_access.lock.lock();
  Terminal t;
  t.session = session;
  // The guard moves into t, so the access lock lasts until the handler has finished, its waits
  // included. Other calls for this terminal wait their turn, and the record cannot change between
  // check and act.
  t.guard = std::move(guard);
  if (!session->pty_access.record) co_return std::unexpected(denied());
  // Points into the session. It stays valid because t also holds the session and the lock.
  t.record = &*session->pty_access.record;
  // Taken after the wait for the lock, since the state may have changed while this call was
  // queued.
  t.info = session->snapshot();
  if (auto allowed = call.core->allowed(call.grant(), call.token, t.info.target, "terminal"); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (!visible(t.info, *t.record, call.caller.client_id())) co_return std::unexpected(denied());

  const std::string_view method = call.method;
  if (method == "session.get" || method == "session.attach")
    co_return descriptor(t.info, *t.record, call.caller.client_id());
  if (method == "session.read") co_return read(call, t);
  if (method == "session.screen") co_return screen(call, t);
  if (method == "session.input") co_return co_await input(call, t);
  if (method == "session.resize") co_return co_await resize(call, t);
  if (method == "session.close") co_return co_await close(call, t);
  if (method == "session.control") co_return co_await control(call, t);
  // Reached by any other name under the session. prefix, and only after the access checks have
  // passed.
  co_return std::unexpected(RpcError("unknown_method", "Unknown SSH terminal action."));
}

}  // namespace

asio::awaitable<Result> session_list(Call call) { co_return co_await list_sessions(std::move(call)); }

asio::awaitable<Result> wait_snapshot(Call call) {
  call.method = "session.attach";
  // Passes a copy, because the parameters are needed again below. Its success also proves that id
  // is a string.
  auto attached = co_await one_terminal(call);
  if (!attached) co_return attached;
  // The terminal passed the checks above, so it is registered.
  const auto session = call.core->sessions->find(dispatch::member(call.params, "id").get<std::string>());
  json::Value snapshot = json::Value::object();
  snapshot["id"] = dispatch::member(call.params, "id");
  const auto& described = *attached;
  snapshot["state"] =
      described.contains("session") ? described["session"].value("state", json::Value(nullptr)) : json::Value(nullptr);
  // Read after the access lock is released, so the count can be newer than the state beside it. If
  // the session has been removed in between, it is null.
  snapshot["output_bytes"] = session ? json::Value(session->output.lock()->total()) : json::Value(nullptr);
  snapshot["generation"] = described.value("generation", json::Value(nullptr));
  snapshot["can_input"] = described.value("can_input", json::Value(nullptr));
  co_return snapshot;
}

namespace {

asio::awaitable<Result> ssh_session_rpc(Call call) {
  // Opening and listing name no existing terminal, so they must branch off before one_terminal
  // asks for an id.
  if (call.method == "session.open") co_return co_await open(std::move(call));
  if (call.method == "session.list") co_return co_await list_sessions(std::move(call));
  co_return co_await one_terminal(std::move(call));
}

constexpr auto kSessions = events::ResourceKind::sessions;

// The entries with full names announce a change of sessions. Reads, input and resize fall to the
// prefix entry, which publishes nothing.
constexpr dispatch::Method kMethods[] = {
    dispatch::async_method<ssh_session_rpc>("session.open", dispatch::Access::open).publishes(kSessions),
    dispatch::async_method<ssh_session_rpc>("session.close", dispatch::Access::open).publishes(kSessions),
    dispatch::async_method<ssh_session_rpc>("session.control", dispatch::Access::open).publishes(kSessions),
    dispatch::async_prefix_method<ssh_session_rpc>("session.", dispatch::Access::open),
};

}  // namespace

}  // namespace tarno::core::service::ssh_sessions

namespace tarno::core::service::dispatch {

std::span<const Method> ssh_session_methods() { return ssh_sessions::kMethods; }

}  // namespace tarno::core::service::dispatch
