#pragma once
// Method tables. Each family of control methods declares, in its own file,
// one table of entries (method name or name prefix, access class, where the
// handler runs, handler); method_tables.cpp lists the tables and the
// dispatcher (dispatch.cpp) routes every request over them:
//
//   constexpr Method kMethods[] = {
//       sync_method("audit.list", Access::admin, Runs::database, list_audit),
//   };
//   std::span<const Method> audit_methods() { return kMethods; }
//
// Before an entry is looked up the dispatcher has resolved the caller, run
// the agent method check and applied the fixed prefix refusals and the admin
// list; the entry's own access class is checked once its name matched.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarno/json/value.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {

class Core;

namespace dispatch {

using Result = std::expected<json::Value, protocol::RpcError>;

enum class Access {
  admin,       // the desktop only
  open,        // any resolved caller; the handler checks hosts and capabilities
  capability,  // an agent needs the entry's capability on the target
  agent,       // a caller with a grant
  full_agent,  // a caller whose grant has full access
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
  std::optional<protocol::Grant> grant;  // the agent view; none for the desktop
  std::string target;                    // `target` when it is a text, else "local"
  std::string client_id;                 // the grant's id, or "admin"
};

// Where a synchronous handler runs: on the async worker itself (memory work
// only), or on one of the blocking pools.
enum class Runs { worker, run, database };

using AsyncHandler = boost::asio::awaitable<Result> (*)(Call call);
using SyncHandler = Result (*)(const Call& call);

struct Method {
  std::string_view name;
  bool prefix = false;  // serves every name that starts with `name`
  Access access = Access::admin;
  std::string_view capability{};  // for Access::capability
  Runs runs = Runs::worker;
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
};

constexpr Method sync_method(std::string_view name, Access access, Runs runs, SyncHandler handler) {
  return Method{name, false, access, {}, runs, handler, nullptr};
}
constexpr Method async_method(std::string_view name, Access access, AsyncHandler handler) {
  return Method{name, false, access, {}, Runs::worker, nullptr, handler};
}
constexpr Method capability_method(Method method, std::string_view capability) {
  method.access = Access::capability;
  method.capability = capability;
  return method;
}
constexpr Method prefix_method(Method method) {
  method.prefix = true;
  return method;
}

// Every family's table, in no particular order: names and prefixes are
// disjoint except that a longer prefix wins over a shorter one.
std::span<const std::span<const Method>> method_tables();

// ---- Parameter conventions ----

// The member when it is a non-negative JSON integer; anything else is absent.
std::optional<std::uint64_t> unsigned_param(const json::Value& params, std::string_view key);
// True only for the JSON value true.
bool flag_param(const json::Value& params, std::string_view key);
// The member, or null when missing or when `params` is no object.
const json::Value& member(const json::Value& params, std::string_view key);

// What Core::grant gave for a token that is not the admin token.
using AgentGrant = std::expected<std::optional<protocol::Grant>, protocol::RpcError>;

// The dispatcher: routes one request whose caller Core::call has resolved
// (`agent` is null for the admin token). A refusal, or the answer of a
// handler that runs on the worker itself, is `ready` at once; any other
// handler is `pending` and owns the request.
struct Dispatched {
  std::optional<Result> ready;
  boost::asio::awaitable<Result> pending;
};
Dispatched call_inner(Core& core, std::string token, std::string method, json::Value params,
                      AgentGrant* agent);

}  // namespace dispatch
}  // namespace tarno::core::service
