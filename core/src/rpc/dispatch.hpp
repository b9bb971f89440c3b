#pragma once
// Method entries. Each family of control methods declares, in its own file
// under service/, one table with one entry per method, and that entry says
// everything about the method: its name (or a name prefix), who may call it,
// where its handler runs, what a success does after the handler (wake the
// cloud sync, publish a change event), which side of the configuration
// restore lock it holds, and how its parameters are read:
//
//   constexpr Method kMethods[] = {
//       sync_method<audit_list>("audit.list", Access::admin, Runs::database),
//       sync_method<save_host>("hosts.save", Access::admin, Runs::run).wakes().publishes(kConfiguration),
//   };
//   std::span<const Method> audit_methods() { return kMethods; }
//
// A handler takes the call and its parameters, `(const Call&, const P&)`,
// where P is what the entry's reader made of the request's `params`: the
// JSON value itself for handlers that pick members out of it, or a record of
// the JSON record framework (see Reads below). A synchronous handler may
// instead take the JSON value over, `(const Call&, json::Value&&)`, to move
// megabytes out of it rather than copy them; call.params is then empty.
// method_tables.cpp lists the tables, and beside them the admin prefixes
// that refuse agents any name under a family before the rest of the name is
// looked at. Core::call looks the entry up once and reads its fields; the
// dispatcher (dispatch.cpp) checks the entry's access and runs it.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/events/resource_events.hpp"
#include "tarno/json/record.hpp"
#include "tarno/json/value.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {

class Core;

namespace dispatch {

using Result = std::expected<json::Value, protocol::RpcError>;

enum class Access : std::uint8_t {
  admin,       // the desktop only
  open,        // any resolved caller; the handler checks hosts and capabilities
  capability,  // an agent needs the entry's capability on the target
  agent,       // a caller with a grant
  full_agent,  // a caller whose grant has full access
};

// Where a synchronous handler runs: on the async worker itself (memory work
// only), or on one of the blocking pools. Asynchronous handlers run on the
// worker and hand their blocking steps to the pools themselves.
enum class Runs : std::uint8_t { worker, run, database, async };

// The configuration restore lock a call holds from before its caller is
// resolved until its bookkeeping is done: a restore runs alone, waits and
// progress reads run beside it, everything else waits for it.
enum class Lock : std::uint8_t { shared, exclusive, none };

// Who called, resolved once per call: the desktop (the admin token) or an
// agent with the agent view of its grant.
struct Caller {
  std::optional<protocol::Grant> grant;  // none for the desktop

  bool admin() const { return !grant; }
  // The owner of what the call creates: the grant's id, or "admin".
  std::string client_id() const { return grant ? grant->id : std::string("admin"); }
};

// One request as a handler sees it, owned so that a blocking handler can
// take it to the pool.
struct Call {
  // Alive for the whole call: Core::call holds the core, and a job on a
  // blocking pool, which may outlive its caller, holds its own reference.
  Core* core = nullptr;
  std::string token;
  std::string method;
  json::Value params;
  Caller caller;
  std::string target;  // `target` when it is a text, else "local"
  // The caller writes the answer out as it is and the entry answers text:
  // the handler gives its result as a JSON string holding the result's
  // compact JSON text (see Method::answers_text).
  bool answer_text = false;

  bool admin() const { return caller.admin(); }
  const std::optional<protocol::Grant>& grant() const { return caller.grant; }
};

// What a success does after the handler. Failures do neither.

// The cloud sync is woken after every success, or when `rule` holds for the
// request and its result; `before` is read from the params before the
// handler takes them.
struct Wake {
  enum class When : std::uint8_t { never, always, rule } when = When::never;
  bool (*before)(const json::Value& params) = nullptr;
  bool (*after)(const json::Value& result) = nullptr;
  std::string_view rule{};  // how the golden listing names the rule
};

// The change event: no kind, always one kind, or the kind `rule` gives for
// the result. `wrapped`: published too when an agent's desktop action wraps
// the method (`mcp.desktop.` and the name), since some events follow the
// method wrapped and others the name received.
struct Publish {
  enum class When : std::uint8_t { never, always, rule } when = When::never;
  events::ResourceKind kind{};
  bool (*rule)(const json::Value& result) = nullptr;
  std::string_view rule_name{};
  bool wrapped = false;
};

// The call is the thunk's to take the params from.
using SyncThunk = Result (*)(Call& call);
using AsyncThunk = boost::asio::awaitable<Result> (*)(Call call);

struct Method {
  std::string_view name;
  bool prefix = false;  // serves every name that starts with `name`
  Access access = Access::admin;
  std::string_view capability{};  // for Access::capability
  Runs runs = Runs::worker;
  Lock lock = Lock::shared;
  // The lock holds too when an agent's desktop action wraps the method;
  // otherwise such a call holds the shared side.
  bool lock_wrapped = false;
  // The entry of agents' desktop actions: `mcp.desktop.` and the name of
  // the method it wraps, whose entry then says what a success does.
  bool wraps = false;
  Wake wake{};
  Publish publish{};
  // The handler gives, when Call::answer_text is set, the result's text
  // instead of its value, so that a large answer written out as it is is
  // not built as a value first. Only for entries whose effects (wake and
  // publish rules) do not read the result.
  bool answers_text = false;
  std::string_view params{};  // the parameter type, for the golden listing
  SyncThunk sync = nullptr;
  AsyncThunk async = nullptr;

  constexpr Method with_capability(std::string_view name_of_capability) const {
    Method m = *this;
    m.access = Access::capability;
    m.capability = name_of_capability;
    return m;
  }
  constexpr Method locks(Lock side, bool wrapped = false) const {
    Method m = *this;
    m.lock = side;
    m.lock_wrapped = wrapped;
    return m;
  }
  constexpr Method answers_with_text() const {
    Method m = *this;
    m.answers_text = true;
    return m;
  }
  constexpr Method wakes() const {
    Method m = *this;
    m.wake = {Wake::When::always, nullptr, nullptr, {}};
    return m;
  }
  constexpr Method wakes_when(std::string_view rule, bool (*before)(const json::Value&),
                              bool (*after)(const json::Value&)) const {
    Method m = *this;
    m.wake = {Wake::When::rule, before, after, rule};
    return m;
  }
  // `wrapped`: see Publish.
  constexpr Method publishes(events::ResourceKind kind, bool wrapped = false) const {
    Method m = *this;
    m.publish = {Publish::When::always, kind, nullptr, {}, wrapped};
    return m;
  }
  constexpr Method publishes_when(events::ResourceKind kind, std::string_view rule, bool (*holds)(const json::Value&),
                                  bool wrapped = false) const {
    Method m = *this;
    m.publish = {Publish::When::rule, kind, holds, rule, wrapped};
    return m;
  }
};

// ---- Parameters ----

// The parameters of an entry read as the record T with the JSON record
// framework; a reading failure answers `Code` with the reader's text. A
// handler that takes `const Reads<T>&` finds the record in `value`.
inline constexpr char kInvalidInput[] = "invalid_input";
inline constexpr char kOperationFailed[] = "operation_failed";

template <class T, const char* Code = kInvalidInput>
struct Reads {
  T value;
};

namespace detail {

template <class H>
struct HandlerParams;
template <class P>
struct HandlerParams<Result (*)(const Call&, const P&)> {
  using type = P;
};
template <>
struct HandlerParams<Result (*)(const Call&, json::Value&&)> {
  using type = json::Value;
};
template <class P>
struct HandlerParams<boost::asio::awaitable<Result> (*)(Call, P)> {
  using type = P;
};

template <class P>
struct ParamReader;

template <>
struct ParamReader<json::Value> {
  static constexpr std::string_view name = "json";
};

template <class T, const char* Code>
struct ParamReader<Reads<T, Code>> {
  static constexpr std::string_view name = json_record(json::tag<T>{}).name;
  static std::expected<Reads<T, Code>, protocol::RpcError> read(const json::Value& params) {
    auto record = json::read<T>(params);
    if (!record) return std::unexpected(protocol::RpcError(Code, std::move(record.error())));
    return Reads<T, Code>{std::move(*record)};
  }
};

template <auto H>
Result sync_thunk(Call& call) {
  using P = typename HandlerParams<decltype(H)>::type;
  if constexpr (std::is_same_v<decltype(H), Result (*)(const Call&, json::Value&&)>) {
    return H(call, std::move(call.params));
  } else if constexpr (std::is_same_v<P, json::Value>) {
    return H(call, call.params);
  } else {
    auto params = ParamReader<P>::read(call.params);
    if (!params) return std::unexpected(std::move(params.error()));
    return H(call, *params);
  }
}

template <auto H>
boost::asio::awaitable<Result> async_thunk(Call call) {
  using P = typename HandlerParams<decltype(H)>::type;
  auto params = ParamReader<P>::read(call.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto running = H(std::move(call), std::move(*params));
  co_return co_await std::move(running);
}

}  // namespace detail

// An area operation `Result f(Core&, const json::Value& params)`, or
// `Result f(Core&)`, as an entry's handler, so that a family's table names
// the operation itself: sync_method<of_core<save_host>>("hosts.save", ...).
template <auto F>
Result of_core(const Call& call, const json::Value& params) {
  if constexpr (std::is_invocable_v<decltype(F), Core&, const json::Value&>)
    return F(*call.core, params);
  else
    return F(*call.core);
}

// An entry whose handler returns its answer: `Result h(const Call&, const P&)`.
template <auto H>
constexpr Method sync_method(std::string_view name, Access access, Runs runs) {
  using P = typename detail::HandlerParams<decltype(H)>::type;
  Method m{};
  m.name = name;
  m.access = access;
  m.runs = runs;
  m.params = detail::ParamReader<P>::name;
  m.sync = &detail::sync_thunk<H>;
  return m;
}

// An entry whose handler waits: `awaitable<Result> h(Call)`, reading its
// members from call.params, or `awaitable<Result> h(Call, P)` with a record.
template <auto H>
constexpr Method async_method(std::string_view name, Access access) {
  Method m{};
  m.name = name;
  m.access = access;
  m.runs = Runs::async;
  if constexpr (std::is_same_v<decltype(H), boost::asio::awaitable<Result> (*)(Call)>) {
    m.params = "json";
    m.async = H;
  } else {
    using P = typename detail::HandlerParams<decltype(H)>::type;
    m.params = detail::ParamReader<P>::name;
    m.async = &detail::async_thunk<H>;
  }
  return m;
}

// A family's catch-all for names under its prefix that no entry bears,
// answering the family's own refusal.
template <auto H>
constexpr Method prefix_method(std::string_view prefix, Access access, Runs runs) {
  Method m = sync_method<H>(prefix, access, runs);
  m.prefix = true;
  return m;
}

// The same for a family whose handler is a coroutine.
template <auto H>
constexpr Method async_prefix_method(std::string_view prefix, Access access) {
  Method m = async_method<H>(prefix, access);
  m.prefix = true;
  return m;
}

// A name (or, ending in a dot, a prefix) with no handler: callers past its
// access check get method_not_found.
constexpr Method reserved(std::string_view name, Access access) {
  Method m{};
  m.name = name;
  m.prefix = name.ends_with('.');
  m.access = access;
  m.params = "-";
  return m;
}

// Every family's table and the reserved names, in no particular order:
// names and prefixes are disjoint except that a longer prefix wins over a
// shorter one.
std::span<const std::span<const Method>> method_tables();

// The entry that serves `method`, or null: an exact name first, else the
// longest prefix. The lookup Core::call does once per call.
const Method* find_method(std::string_view method);

// The restore lock of a call of `method` served by `entry` (null: no
// entry: shared).
Lock restore_lock(const Method* entry, std::string_view method);

// What a success of `method` through `entry` does after the handler:
// whether it wakes the cloud sync and which kind it publishes.
struct After {
  bool wake = false;
  std::optional<events::ResourceKind> publish;
};
// The part of the wake rule read from the params before they go to the
// handler.
struct Before {
  const Method* effects = nullptr;  // the entry whose effects apply
  bool wrapped = false;             // reached through `mcp.desktop.`
  bool wake_before = false;
};
Before before_call(const Method* entry, std::string_view method, const json::Value& params);
After after_success(const Before& before, const json::Value& result);

// ---- Parameter conventions ----

// The member when it is a non-negative JSON integer; anything else is absent.
std::optional<std::uint64_t> unsigned_param(const json::Value& params, std::string_view key);
// True only for the JSON value true.
bool flag_param(const json::Value& params, std::string_view key);
// The member, or null when missing or when `params` is no object.
const json::Value& member(const json::Value& params, std::string_view key);

// What the caller's resolution gave for a token that is not the admin token.
using AgentGrant = std::expected<std::optional<protocol::Grant>, protocol::RpcError>;

// The dispatcher: runs one request on its entry (null: no entry), after the
// caller's checks (`agent` is null for the admin token). A refusal, or the
// answer of a handler that runs on the worker itself, is `ready` at once;
// any other handler is `pending` and owns the request. `text_allowed`: the
// caller takes a text answer from an entry that gives one.
struct Dispatched {
  std::optional<Result> ready;
  boost::asio::awaitable<Result> pending;
};
// Given, on the blocking thread as the job ends, the result of a handler
// that runs on the pool, which it may take: the call's bookkeeping then
// follows it there. `holds_database_permit`: the job runs behind the
// database gate.
using JobEnd = std::function<void(Result& result, bool holds_database_permit)>;

Dispatched call_inner(Core& core, const Method* entry, std::string token, std::string method, json::Value params,
                      AgentGrant* agent, JobEnd job_end, bool text_allowed);

}  // namespace dispatch
}  // namespace tarno::core::service
