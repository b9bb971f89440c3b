// The dispatcher: the one place where a control method name becomes work.
#include "dispatch.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/core/blocking.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/service/area_hooks.hpp"
#include "tarno/core/service/core.hpp"
#include "tarno/core/service/helpers.hpp"

namespace tarno::core::service::dispatch {

using protocol::RpcError;

namespace {

// Turns a request into an answer at once or a coroutine to await. call_inner packs it into a Call;
// route then fills in grant, target and client id while it applies the checks in order: agent
// method check, prefix rule, admin list, lookup, and the entry's own access class. The lookup uses
// Routes, built once from the method tables and pointing into them, so those tables must live as
// long as the process. The entry found then decides whether its handler is a coroutine, runs on
// the spot or goes to a blocking pool.
struct PrefixRule {
  std::string_view prefix;
  Access access;
};

// Families whose prefix alone decides who may go on: an admin prefix refuses
// any other caller before the rest of the name is looked at (so an unknown
// name under it is permission_denied to an agent and method_not_found to the
// desktop), an agent prefix refuses the desktop before its handler.
constexpr std::array<PrefixRule, 26> kPrefixRules{{
    {"trust.", Access::admin},
    {"sync.", Access::admin},
    {"file_copies.", Access::admin},
    {"favorites.", Access::admin},
    {"notifications.", Access::admin},
    {"database.", Access::admin},
    {"logs.", Access::admin},
    {"android.", Access::admin},
    {"redis.", Access::admin},
    {"operation_log.", Access::admin},
    {"serial.", Access::admin},
    {"proxies.", Access::admin},
    {"workspace.", Access::admin},
    {"documents.", Access::admin},
    {"transfer_batches.", Access::admin},
    {"mcp.database.", Access::agent},
    {"mcp.monitor.", Access::agent},
    {"mcp.logs.", Access::agent},
    {"mcp.android.", Access::agent},
    {"mcp.redis.", Access::agent},
    {"mcp.zmodem.", Access::agent},
    {"mcp.operation_log.", Access::agent},
    {"mcp.transfer.", Access::agent},
    {"mcp.serial.", Access::agent},
    {"mcp.local.shell.", Access::agent},
    {"mcp.desktop.", Access::full_agent},
}};

// Names that need the admin token whatever family serves them, checked
// before the final match, so that they stay refused to agents also where
// their handler is not part of this build.
constexpr std::array<std::string_view, 36> kAdminList{
    "hosts.save",          "hosts.test",         "hosts.delete",        "hosts.import_preview",
    "hosts.import",        "hosts.effective",    "groups.save",         "groups.list",
    "groups.edit_tree",    "groups.create",      "groups.rename",       "groups.delete",
    "auth.respond",        "auth.cancel",        "identities.pending",  "identities.reconcile",
    "identities.save",     "identities.delete",  "settings.update",     "grants.save",
    "grants.delete",       "service.stop",       "zmodem.upload",       "terminal.open",
    "terminal.input",      "terminal.submit",    "terminal.command_history", "terminal.resize",
    "terminal.cd",         "terminal.close",     "terminal.disconnect", "tunnels.save",
    "tunnels.delete",      "transfers.start",    "transfers.cancel",    "transfers.resolve",
};

// Owns no entries: the keys are views of the names in the tables, and the values point at the
// table elements.
struct Routes {
  std::unordered_map<std::string_view, const Method*> exact;
  std::vector<const Method*> prefixes;  // longest first
};

// Built on the first call; the static local makes that happen once even when several threads
// arrive together. It is not changed afterwards, so reading it needs no lock.
const Routes& routes() {
  static const Routes built = [] {
    Routes r;
    for (auto table : method_tables()) {
      for (const auto& m : table) {
        // emplace keeps the entry already there, so of two exact entries with one name the first
        // table listed wins.
        if (m.prefix)
          r.prefixes.push_back(&m);
        else
          r.exact.emplace(m.name, &m);
      }
    }
    // With the longest prefix first, find_method can stop at its first match: for prefixes "a."
    // and "a.b.", the name "a.b.c" goes to "a.b.". Equal lengths keep their table order.
    std::stable_sort(r.prefixes.begin(), r.prefixes.end(),
                     [](const Method* a, const Method* b) { return a->name.size() > b->name.size(); });
    return r;
  }();
  return built;
}

// An exact name wins over any prefix, however long. Null means that nothing serves the name.
const Method* find_method(std::string_view name) {
  const auto& r = routes();
  if (auto it = r.exact.find(name); it != r.exact.end()) return it->second;
  for (const Method* m : r.prefixes)
    if (name.starts_with(m->name)) return m;
  return nullptr;
}

RpcError unregistered() { return RpcError("permission_denied", "Use a registered MCP credential."); }
RpcError not_full_access() { return RpcError("permission_denied", "This action requires full Tarno workspace access."); }

// capability matters only for Access::capability. The prefix rules use just admin, agent and
// full_agent, so route can pass an empty one for them.
std::expected<void, RpcError> check_access(const Core& core, Access access, std::string_view capability,
                                           const Call& call) {
  switch (access) {
    case Access::admin:
      return core.require_admin(call.token);
    case Access::open:
      return {};
    case Access::capability:
      // Reads call.target, so route has to set the target before it checks an entry of this class.
      return core.allowed(call.grant, call.token, call.target, capability);
    case Access::agent:
      if (!call.grant) return std::unexpected(unregistered());
      return {};
    case Access::full_agent:
      if (!call.grant || !call.grant->full_access) return std::unexpected(not_full_access());
      return {};
  }
  return {};
}

RpcError unknown_method(std::string_view method) {
  return RpcError::localized("method_not_found", "core.unknown.operation.method.c1866941", {std::string(method)});
}

}  // namespace

std::optional<std::uint64_t> unsigned_param(const json::Value& params, std::string_view key) {
  const auto& value = member(params, key);
  // Tested first so that values above the signed range are returned whole; only signed integers
  // need the test for a negative value. 5 gives 5, while -1, 2.5 and "5" give nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Values built in code rather than parsed hold small integers as signed.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

bool flag_param(const json::Value& params, std::string_view key) {
  const auto& value = member(params, key);
  return value.is_boolean() && value.get<bool>();
}

const json::Value& member(const json::Value& params, std::string_view key) {
  // Static, because the function returns a reference and a local null would be gone on return. A
  // member that is found is a reference into params and lasts only as long as that member does.
  static const json::Value null;
  if (!params.is_object()) return null;
  auto it = params.find(key);
  return it == params.end() ? null : *it;
}

namespace {

// Takes its arguments by value, so the coroutine frame owns the request until it moves into the
// job.
boost::asio::awaitable<Result> run_on_pool(Runs runs, SyncHandler handler, Call call) {
  // The Call holds only a raw pointer to the core. This reference travels in the job and keeps the
  // core alive even if the awaiting caller is gone before the handler ends.
  auto owner = call.core->shared_from_this();
  auto run = [owner = std::move(owner), handler, call = std::move(call)] { return handler(call); };
  // Anything but Runs::run goes to the database pool below; call_inner has already dealt with
  // Runs::worker.
  if (runs == Runs::run) {
    auto job = blocking::run(std::move(run));
    auto done = co_await std::move(job);
    // This is the failure of the job. The handler's own error is inside *done and passes through
    // unchanged.
    if (!done) co_return std::unexpected(failure(done.error()));
    co_return std::move(*done);
  }
  auto job = blocking::database(std::move(run));
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(failure(done.error()));
  co_return std::move(*done);
}

// Everything of the routing that does not wait: the checks in their order
// and the entry that serves the name.
std::expected<const Method*, RpcError> route(Call& call, AgentGrant* agent) {
  // Null for the admin token, which skips both the grant and the agent method check. Otherwise a
  // failed grant lookup ends the request here, and a successful one may still hold no grant.
  if (agent) {
    if (!*agent) return std::unexpected(std::move(agent->error()));
    call.grant = std::move(**agent);
    if (auto checked = permissions::check_agent_method(call.method, call.params); !checked)
      return std::unexpected(std::move(checked.error()));
  }

  // Called on each request that carries the admin token, before the name is looked up, so also for
  // a method that turns out to be unknown.
  if (call.core->admin_token_matches(call.token)) start_cloud(*call.core);

  // Only the first matching rule is applied. "mcp.database.x" does not meet the "database." rule,
  // since the match is at the start of the name; a name that matches no rule goes on to the later
  // checks.
  for (const auto& rule : kPrefixRules) {
    if (!call.method.starts_with(rule.prefix)) continue;
    if (auto passed = check_access(*call.core, rule.access, {}, call); !passed)
      return std::unexpected(std::move(passed.error()));
    break;
  }

  // Must come before the entry's access check, which tests a capability on this target. A missing
  // target or one that is not a string counts as "local".
  const auto& target = member(call.params, "target");
  call.target = target.is_string() ? target.get<std::string>() : std::string("local");
  call.client_id = call.grant ? call.grant->id : std::string("admin");
  if (std::find(kAdminList.begin(), kAdminList.end(), call.method) != kAdminList.end()) {
    if (auto passed = call.core->require_admin(call.token); !passed) return std::unexpected(std::move(passed.error()));
  }

  const Method* entry = find_method(call.method);
  if (!entry) return std::unexpected(unknown_method(call.method));
  // Passing the prefix rule is not enough: a name under "mcp.logs." needs a grant there, and its
  // entry may also ask for a capability on the target.
  if (auto passed = check_access(*call.core, entry->access, entry->capability, call); !passed)
    return std::unexpected(std::move(passed.error()));
  return entry;
}

}  // namespace

Dispatched call_inner(Core& core, std::string token, std::string method, json::Value params,
                      AgentGrant* agent) {
  // The last three members, grant, target and client id, start empty and are filled in by route.
  Call call{&core, std::move(token), std::move(method), std::move(params), std::nullopt, {}, {}};
  auto routed = route(call, agent);
  if (!routed) return {std::unexpected(std::move(routed.error())), {}};
  const Method* entry = *routed;
  // Tested before runs, because async_method entries carry Runs::worker and a null sync; the next
  // line would call through that null pointer.
  if (entry->async) return {std::nullopt, entry->async(std::move(call))};
  // Runs to its end on the calling thread, so the handler can borrow call from this frame.
  if (entry->runs == Runs::worker) return {entry->sync(call), {}};
  // An empty ready tells the caller to await pending, which by then owns the moved Call.
  return {std::nullopt, run_on_pool(entry->runs, entry->sync, std::move(call))};
}

}  // namespace tarno::core::service::dispatch
