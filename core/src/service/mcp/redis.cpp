// mcp.redis.*: agents' Redis client. The work is the desktop's Redis
// session operations; this handler adds the agent rules: which saved
// profile or open session an action may touch, redis.write for every write
// with the write pinned to the database the session has selected, the
// fixed scan options and page sizes, local pages of stream lists, compact
// summaries of claimed and consumed entries, and the handoff rule on
// closing.
#include "service/mcp/redis.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarno/core/blocking.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/redis/route.hpp"
#include "tarno/core/redis/streams.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/redis.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"

namespace tarno::core::service::mcp_redis {

namespace asio = boost::asio;
using dispatch::Call;
using dispatch::Result;
using json::Value;
using protocol::RpcError;

namespace {

// Stripped from the method name, so the helpers match plain action names such as "redis.keys" and
// can pass the same string on as the name of the session operation.
constexpr std::string_view kPrefix = "mcp.";
constexpr std::uint64_t kDefaultPage = 10;
constexpr std::uint64_t kMostPage = 20;

std::unexpected<RpcError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(RpcError(std::string(code), std::string(message)));
}

// Used by the live lookup, the database pin and the close, so a session that vanishes between two
// of these steps gives the agent the same answer at each.
RpcError session_gone() { return RpcError("not_found", "The Redis session is unavailable."); }

// Dereferences the grant without a check; callers rely on mcp_redis having refused calls without
// one.
redis::Agent agent_of(const Call& call) { return redis::Agent{*call.grant(), call.token}; }

// An unsigned integer parameter, or none for anything else.
std::optional<std::uint64_t> whole(const Value& params, std::string_view name) {
  const Value& value = dispatch::member(params, name);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The JSON library stores signed and unsigned integers as separate kinds, so a non-negative
  // signed value is accepted here too. -1, 2.5 and "5" all end as none.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

// `limit` as agents' pages take it: 10 when not an unsigned integer, 1 for
// 0, at most 20.
std::uint64_t page_limit(const Value& params) {
  // A limit of 50 becomes 20. A limit of -3 becomes 10, not 1, because whole() rejects it before
  // the clamp.
  return std::clamp<std::uint64_t>(whole(params, "limit").value_or(kDefaultPage), 1, kMostPage);
}

// The writing actions, each needing redis.write and the pinned database.
bool writing_action(std::string_view action) {
  // session_action tests this list before any other branch, so a listed action goes through
  // write(). An action left out gets neither the permission check nor the pinned database.
  static constexpr std::string_view kWrites[] = {
      "redis.writing",      "redis.string.save",    "redis.key.ttl",    "redis.key.delete",          "redis.list.push",
      "redis.list.pop",     "redis.pubsub.publish", "redis.stream.add", "redis.stream.group_create", "redis.stream.ack",
      "redis.stream.claim", "redis.stream.consume"};
  return std::find(std::begin(kWrites), std::end(kWrites), action) != std::end(kWrites);
}

// The read actions served as the session operation of the same name, or of
// the name given.
std::optional<std::string_view> read_operation(std::string_view action) {
  // The returned view points into the caller's string, which must stay alive until the operation
  // has started.
  if (action == "redis.string.read" || action == "redis.collection.list" || action == "redis.collection.value" ||
      action == "redis.stream.field" || action == "redis.pubsub.get" || action == "redis.pubsub.message" ||
      action == "redis.pubsub.stop")
    return action;
  if (action == "redis.stream.history") return "redis.stream.summaries";
  if (action == "redis.pubsub.poll") return "redis.pubsub.summaries";
  return std::nullopt;
}

asio::awaitable<Result> configuration(const Call& call, std::string action) {
  auto core = call.core->shared_from_this();
  // Everything is captured by value, so the job depends on nothing in this coroutine's frame. The
  // agent pointer refers to the lambda's own copy and is valid for as long as the command runs.
  auto job = blocking::database([core, action, params = call.params, agent = agent_of(call)] {
    return redis::redis_profile_command(*core, action, params, &agent);
  });
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(failure(done.error()));
  co_return std::move(*done);
}

asio::awaitable<Result> open(const Call& call) {
  auto id = service::string(call.params, "profile_id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  // Built afresh instead of forwarding the agent's parameters, so only the profile id and a
  // numeric database reach open_redis.
  Value params = Value{{"profile_id", std::string(*id)}};
  // Any other type is dropped, so the profile's own database is used.
  if (const Value& database = dispatch::member(call.params, "database"); database.is_number())
    params["database"] = database;
  auto opening = redis::open_redis(call.core->shared_from_this(), std::move(params), agent_of(call));
  co_return co_await std::move(opening);
}

// Resolves the saved profile to a route on behalf of this agent and probes that route directly. It
// takes a profile id and needs no open session.
asio::awaitable<Result> profile_test(const Call& call) {
  auto id = service::string(call.params, "profile_id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto routing = redis::redis_route(*call.core, Value{{"profile_id", std::string(*id)}}, false, agent_of(call));
  auto route = co_await std::move(routing);
  if (!route) co_return std::unexpected(std::move(route.error()));
  auto probing = core::redis::probe_route(**route);
  co_return co_await std::move(probing);
}

// What a session action keeps for its whole run. The shared pointer keeps the Redis session object
// alive across suspensions, even if it is dropped from the session table meanwhile.
struct Held {
  sessions::AgentSession access;
  std::shared_ptr<redis::RedisSession> redis;
};

// The session checks: `id`, the session visible to this agent (its handoff
// slot held until the answer), a live Redis session, and the agent still
// allowed on its profile.
asio::awaitable<std::expected<Held, RpcError>> hold_session(const Call& call) {
  auto id = service::string(call.params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto accessing = sessions::mcp_session_access(*call.core, std::string(*id), call.caller.client_id());
  auto access = co_await std::move(accessing);
  if (!access) co_return std::unexpected(std::move(access.error()));
  // Looked up after the await above, so it reflects the sessions as they stand once access has
  // been granted.
  auto live = redis::sessions(*call.core).find(*id);
  if (!live) co_return std::unexpected(session_gone());
  // Checked on every action, so having opened the session earlier is not enough to go on using its
  // profile.
  if (auto ok = redis::allow_redis_profile(live->route->profile, *call.grant(), call.token); !ok)
    co_return std::unexpected(std::move(ok.error()));
  co_return Held{std::move(*access), std::move(live)};
}

// Entries [offset, offset + limit) of a list the operation answered.
Value local_page(const Value& reply, const Value& params, bool pending) {
  const std::uint64_t total = reply.is_array() ? reply.size() : 0;
  // Capping the offset at the total turns a start past the end into an empty page and keeps the
  // sum below from overflowing. With 25 entries, offset 20 and limit 10, end is 30, entries 20 to
  // 24 are returned and next_offset is null; with offset 0, next_offset is 10.
  const std::uint64_t offset = std::min(whole(params, "offset").value_or(0), total);
  const std::uint64_t end = offset + page_limit(params);
  Value items = Value::array();
  for (std::uint64_t i = offset; i < std::min(end, total); ++i) items.push_back(reply[i]);
  Value next_start;
  // Once a pending page reaches the end of the fetched list, the agent needs a new range start
  // instead of an offset. A last id of "5-0" gives "(5-0", where the parenthesis is Redis's mark
  // for an exclusive start, so that entry is not repeated. It stays null while local entries
  // remain or when the list is empty.
  if (pending && end >= total && total > 0) {
    const Value& last = reply[total - 1];
    if (last.is_object())
      if (const auto it = last.find("id"); it != last.end() && it->is_string())
        next_start = "(" + it->get<std::string>();
  }
  return Value{{"items", std::move(items)},
               {"next_offset", end < total ? Value(end) : Value()},
               {"next_start", std::move(next_start)},
               {"total", total}};
}

// An awaitable starts only when it is awaited, so the held session and the operation view must
// still be alive then; callers await it within the same scope. The parameters are taken by value
// and moved on.
asio::awaitable<Result> run(const Held& held, std::string_view operation, Value params) {
  auto calling = redis::call(held.redis, std::string(operation), std::move(params));
  co_return co_await std::move(calling);
}

asio::awaitable<Result> write(const Call& call, const Held& held, const std::string& action) {
  // Permission is settled per profile and before the session is asked for its database, so a
  // refused write sends nothing.
  if (auto ok =
          permissions::authorize(*call.grant(), call.token, "redis:" + held.redis->route->profile.id, "redis.write");
      !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto asking = redis::pinned_database(*held.redis);
  const auto database = co_await std::move(asking);
  if (!database) co_return std::unexpected(session_gone());
  Value params = call.params;
  // Overwrites any database the agent sent.
  params["database"] = *database;
  auto running = run(held, action, std::move(params));
  auto answer = co_await std::move(running);
  // Errors and the answers of other writes go back unchanged; only claim and consume return
  // entries that need summarising.
  if (!answer || (action != "redis.stream.claim" && action != "redis.stream.consume")) co_return answer;
  // The command has already run by this point, so this error does not mean that no entries were
  // claimed or consumed.
  if (!answer->is_array()) co_return fail("operation_failed", "The Redis stream reply was not a list of entries.");
  co_return core::redis::commands::stream_summaries(*answer);
}

asio::awaitable<Result> close(const Call& call, const Held& held) {
  // Tested before anything is stopped, so a refused close leaves the session as it was.
  if (held.access.session->handoff.holder)
    co_return fail("control_required", "Release the delegated session to keep the desktop session open.");
  const std::string id = held.access.session->id();
  auto session = call.core->sessions->find(id);
  if (!session) co_return std::unexpected(session_gone());
  // The Redis side is stopped while the session is still registered, and removal comes last. The
  // result of the removal is ignored, so the answer is true either way.
  redis::stop_redis(*call.core, id, session);
  (void)call.core->sessions->remove(id);
  co_return Value(true);
}

// The held access lives in this frame until the action has answered, which is why each branch
// awaits its work here instead of returning an unstarted awaitable.
asio::awaitable<Result> session_action(const Call& call, const std::string& action) {
  auto holding = hold_session(call);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));

  if (writing_action(action)) co_return co_await write(call, *held, action);
  if (action == "redis.close") co_return co_await close(call, *held);
  if (action == "redis.keys") {
    // The fixed options overwrite whatever the agent sent under those names, and page_size comes
    // from limit: a limit of 50 scans with 20.
    Value params = call.params;
    params["flat"] = true;
    params["incremental"] = true;
    params["page_size"] = page_limit(call.params);
    co_return co_await run(*held, action, std::move(params));
  }
  if (action == "redis.inspect") {
    Value params = call.params;
    params["memory"] = true;
    co_return co_await run(*held, action, std::move(params));
  }
  // Two operations in a row: a failed start is returned as it is, while a successful one is
  // answered with the state read by redis.pubsub.get in place of its own reply.
  if (action == "redis.pubsub.start") {
    auto starting = run(*held, action, call.params);
    if (auto started = co_await std::move(starting); !started) co_return started;
    co_return co_await run(*held, "redis.pubsub.get", Value::object());
  }
  if (action == "redis.stream.groups" || action == "redis.stream.consumers" || action == "redis.stream.pending") {
    // The whole list is fetched on each call and cut afterwards, so an offset counts into the
    // current list, which may have changed since the previous page.
    auto listing = run(*held, action, call.params);
    auto listed = co_await std::move(listing);
    if (!listed) co_return listed;
    if (!listed->is_array()) co_return fail("operation_failed", "The Redis stream reply was not a list.");
    co_return local_page(*listed, call.params, action == "redis.stream.pending");
  }
  // Reached after the session checks, so an unknown action with a bad id reports the session
  // error, not this one.
  if (auto operation = read_operation(action)) co_return co_await run(*held, *operation, call.params);
  co_return fail("unknown_action", "Unknown Redis action.");
}

}  // namespace

// The grant check must stay first because the helpers dereference the grant. The call is taken by
// value and lives in this frame, which lets the helpers hold references to it while they are
// suspended.
asio::awaitable<Result> mcp_redis(Call call) {
  if (!call.grant()) co_return fail("permission_denied", "Use a registered MCP credential.");
  if (call.method == "mcp.redis.open") co_return co_await open(call);
  std::string action = call.method.starts_with(kPrefix) ? call.method.substr(kPrefix.size()) : call.method;
  // Profile actions and open work on a saved profile, so they branch off before session_action,
  // which demands a session id.
  if (action == "redis.profile.get" || action == "redis.profile.save" || action == "redis.profile.delete")
    co_return co_await configuration(call, std::move(action));
  if (action == "redis.profile.test") co_return co_await profile_test(call);
  co_return co_await session_action(call, action);
}

// Goes through mcp_redis like an ordinary agent call, so a snapshot passes the same grant, session
// and profile checks.
asio::awaitable<Result> subscription_snapshot(Call call) {
  call.method = "mcp.redis.pubsub.get";
  // The new object is complete before it is assigned, so reading the id from the parameters being
  // replaced is sound. All other parameters are dropped.
  call.params = Value{{"id", dispatch::member(call.params, "id")}};
  co_return co_await mcp_redis(std::move(call));
}

}  // namespace tarno::core::service::mcp_redis

namespace tarno::core::service::dispatch {

namespace {

using events::ResourceKind;

// The exact entries name the same handler as the prefix entry and differ in what they publish or
// wake. A new action that does neither is covered by the prefix and needs no row here.
constexpr Method kMethods[] = {
    async_prefix_method<mcp_redis::mcp_redis>("mcp.redis.", Access::agent),
    async_method<mcp_redis::mcp_redis>("mcp.redis.close", Access::agent).publishes(ResourceKind::sessions),
    async_method<mcp_redis::mcp_redis>("mcp.redis.open", Access::agent).publishes(ResourceKind::sessions),
    async_method<mcp_redis::mcp_redis>("mcp.redis.profile.delete", Access::agent)
        .wakes()
        .publishes(ResourceKind::configuration, true),
    async_method<mcp_redis::mcp_redis>("mcp.redis.profile.save", Access::agent)
        .wakes()
        .publishes(ResourceKind::configuration, true),
};

}  // namespace

std::span<const Method> mcp_redis_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
