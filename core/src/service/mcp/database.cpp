// mcp.database.*: agents' SQL client. The work is the desktop's database
// methods; this handler adds the agent rules: which saved profile or open
// session an action may touch, database.write for row writes, the handoff
// rule on closing, and the compact query pages.
#include "service/mcp/database.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/database/internal.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/database/query.hpp"
#include "tarno/core/database/session.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/json/json.hpp"

namespace tarno::core::service::mcp_database {

namespace asio = boost::asio;
using dispatch::Call;
using dispatch::Result;
using json::Value;
using protocol::RpcError;

namespace {

constexpr std::string_view kPrefix = "mcp.";

std::unexpected<RpcError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(RpcError(std::string(code), std::string(message)));
}

Value member(std::string_view name, Value value) {
  Value out = Value::object();
  out[std::string(name)] = std::move(value);
  return out;
}

Value engine_and_sql(const protocol::database::DatabaseProfile& profile, std::string_view sql) {
  Value out = member("engine", json::to_value(profile.engine));
  out["sql"] = std::string(sql);
  return out;
}

bool configuration_action(std::string_view action) {
  return action == "database.profile.get" || action == "database.profile.save" || action == "database.profile.delete" ||
         action == "database.saved.list" || action == "database.saved.get" || action == "database.saved.save" ||
         action == "database.saved.delete";
}

// The desktop operation of the same name, run for the agent as caller.
asio::awaitable<Result> run_operation(const Call& call, std::string_view action, Value params) {
  const dispatch::Method* entry = dispatch::find_method(action);
  if (!entry || entry->prefix || !entry->async) co_return fail("unknown_action", "Unknown database action.");
  Call inner;
  inner.core = call.core;
  inner.token = call.token;
  inner.method = std::string(action);
  inner.params = std::move(params);
  inner.caller = call.caller;
  inner.target = call.target;
  co_return co_await entry->async(std::move(inner));
}

asio::awaitable<Result> configuration(const Call& call, std::string action) {
  auto core = call.core->shared_from_this();
  auto job = blocking::database([core, action, params = call.params, grant = *call.grant(), token = call.token] {
    return service::database::agent_configuration(*core, action, params, service::database::Agent{grant, token});
  });
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(failure(done.error()));
  co_return std::move(*done);
}

// The saved profile `profile_id` names, checked for the agent before
// anything reaches it.
asio::awaitable<std::expected<protocol::database::DatabaseProfile, RpcError>> checked_profile(const Call& call) {
  auto id = service::string(call.params, "profile_id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto core = call.core->shared_from_this();
  auto loading = blocking::database([core, id = std::string(*id)] {
    std::lock_guard lock(core->database_profiles_lock);
    return service::database::stored_profile(*core, id);
  });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(failure(loaded.error()));
  if (auto ok = service::database::allow_database_profile(*loaded, *call.grant(), call.token); !ok)
    co_return std::unexpected(std::move(ok.error()));
  co_return std::move(*loaded);
}

// database.profile.test, database.format and database.open.
asio::awaitable<Result> profile_action(const Call& call, std::string action) {
  auto checking = checked_profile(call);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const auto& profile = *checked;
  if (action == "database.profile.test") {
    auto probing =
        service::database::probe_profile(call.core->shared_from_this(), member("profile_id", Value(profile.id)));
    if (auto probed = co_await std::move(probing); !probed) co_return std::unexpected(std::move(probed.error()));
    co_return Value(true);
  }
  if (action == "database.open") {
    // Only the profile: the desktop's window and replacement never come
    // from an agent.
    Call open = call;
    open.method = "database.open";
    open.params = member("profile_id", Value(profile.id));
    co_return co_await service::database::open_database(std::move(open));
  }
  auto sql = service::string(call.params, "sql");
  if (!sql) co_return std::unexpected(std::move(sql.error()));
  co_return co_await run_operation(call, action, engine_and_sql(profile, *sql));
}

struct Held {
  sessions::AgentSession access;
  std::shared_ptr<core::database::DatabaseSession> database;
};

// Steps shared by every session action: `id`, the session visible to this
// agent (its handoff slot held until the answer), a live database session,
// and the agent still allowed on its profile.
asio::awaitable<std::expected<Held, RpcError>> hold_session(const Call& call, const Value& params,
                                                            std::string_view member) {
  auto id = service::string(params, member);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto accessing = sessions::mcp_session_access(*call.core, std::string(*id), call.caller.client_id());
  auto access = co_await std::move(accessing);
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto database = service::database::db_session(*call.core, mcp_database::member("id", Value(std::string(*id))));
  if (!database) co_return std::unexpected(std::move(database.error()));
  if (auto ok = service::database::allow_database_profile((*database)->route.profile, *call.grant(), call.token); !ok)
    co_return std::unexpected(std::move(ok.error()));
  co_return Held{std::move(*access), std::move(*database)};
}

std::expected<std::shared_ptr<core::database::Query>, RpcError> find_query(const Held& held, const Value& params,
                                                                           std::string_view member) {
  auto query_id = service::string(params, member);
  if (!query_id) return std::unexpected(std::move(query_id.error()));
  std::lock_guard lock(held.database->queries_lock);
  auto it = held.database->queries.find(std::string(*query_id));
  if (it == held.database->queries.end()) return fail("not_found", "The query result is unavailable.");
  return it->second;
}

asio::awaitable<Result> session_action(const Call& call, std::string action) {
  auto holding = hold_session(call, call.params, "id");
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  const std::string& profile_id = held->database->route.profile.id;

  if (action == "database.browse" || action == "database.describe" || action == "database.complete" ||
      action == "database.query.start" || action == "database.query.cancel" || action == "database.query.release")
    co_return co_await run_operation(call, action, call.params);
  if (action == "database.rows.mutate" || action == "database.rows.import") {
    if (auto ok = permissions::authorize(*call.grant(), call.token, "database:" + profile_id, "database.write"); !ok)
      co_return std::unexpected(std::move(ok.error()));
    co_return co_await run_operation(call, action, call.params);
  }
  if (action == "database.query.status" || action == "database.query.rows") {
    auto query = find_query(*held, call.params, "query_id");
    if (!query) co_return std::unexpected(std::move(query.error()));
    if (action == "database.query.status") co_return (*query)->summary();
    co_return (*query)->preview(call.params);
  }
  if (action == "database.close") {
    if (held->access.session->handoff.holder)
      co_return fail("control_required", "Release the delegated session to keep the desktop session open.");
    const std::string id = held->access.session->id();
    service::database::stop_database(*call.core, id, held->access.session);
    (void)call.core->sessions->remove(id);
    co_return Value(true);
  }
  if (action == "database.query.export") {
    if (auto ok = permissions::authorize(*call.grant(), call.token, "local", "files.write"); !ok)
      co_return std::unexpected(std::move(ok.error()));
    co_return fail("permission_denied",
                   "This access configuration is not authorized for the target host or capability");
  }
  co_return fail("unknown_action", "Unknown database action.");
}

}  // namespace

asio::awaitable<Result> mcp_database(Call call) {
  if (!call.grant()) co_return fail("permission_denied", "Use a registered MCP credential.");
  std::string action = call.method.starts_with(kPrefix) ? call.method.substr(kPrefix.size()) : call.method;
  if (configuration_action(action)) co_return co_await configuration(call, std::move(action));
  if (action == "database.profile.test" || action == "database.format" || call.method == "mcp.database.open")
    co_return co_await profile_action(call, std::move(action));
  co_return co_await session_action(call, std::move(action));
}

asio::awaitable<Result> query_snapshot(Call call) {
  auto holding = hold_session(call, call.params, "session_id");
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto query = find_query(*held, call.params, "id");
  if (!query) co_return std::unexpected(std::move(query.error()));
  co_return (*query)->summary();
}

}  // namespace tarno::core::service::mcp_database

namespace tarno::core::service::dispatch {

namespace {

using events::ResourceKind;

constexpr Method kMethods[] = {
    async_prefix_method<mcp_database::mcp_database>("mcp.database.", Access::agent),
    async_method<mcp_database::mcp_database>("mcp.database.open", Access::agent).publishes(ResourceKind::sessions),
    async_method<mcp_database::mcp_database>("mcp.database.close", Access::agent).publishes(ResourceKind::sessions),
    async_method<mcp_database::mcp_database>("mcp.database.profile.save", Access::agent)
        .wakes()
        .publishes(ResourceKind::configuration, true),
    async_method<mcp_database::mcp_database>("mcp.database.profile.delete", Access::agent)
        .wakes()
        .publishes(ResourceKind::configuration, true),
    async_method<mcp_database::mcp_database>("mcp.database.saved.save", Access::agent)
        .publishes(ResourceKind::configuration, true),
    async_method<mcp_database::mcp_database>("mcp.database.saved.delete", Access::agent)
        .publishes(ResourceKind::configuration, true),
};

}  // namespace

std::span<const Method> mcp_database_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
