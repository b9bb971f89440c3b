// redis.*: the desktop's Redis client. The methods that need no open
// session (open, close, disconnect, URI parsing, profile management and
// the profile test) are served here; every other redis.* name goes to the
// open session named by `id`. Each call first passes the handoff check of
// the session it names (sessions::desktop_data_access).
//
// Opening: the route (profile, keychain secrets, TLS configuration, SSH
// connection) is prepared, a session reservation taken, the terminal
// session of kind "redis" created, the server connected and probed, and
// then, under the profile lock, the saved profile is read again: when its
// endpoint changed meanwhile the open is refused, else the session enters
// the table and the registry together, so a profile edit either sees the
// session or makes the open fail. A watcher stops the Redis session when
// its terminal session is stopped.
#include "tarno/core/service/redis.hpp"

#include <utility>

#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/redis/commands.hpp"
#include "tarno/core/redis/errors.hpp"
#include "tarno/core/redis/format.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/json/record.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/protocol/session_info.hpp"

namespace tarno::core::service::redis {
namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using core::redis::input;
using core::redis::problem;
using json::Value;
using protocol::SessionKind;

void Sessions::insert(const std::string& id, std::shared_ptr<RedisSession> session) {
  std::lock_guard lock(mutex_);
  sessions_[id] = std::move(session);
}

std::shared_ptr<RedisSession> Sessions::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<RedisSession> Sessions::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  auto session = std::move(it->second);
  sessions_.erase(it);
  return session;
}

std::vector<std::string> Sessions::of_profile(std::string_view profile_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, session] : sessions_)
    if (session->route->profile.id == profile_id) ids.push_back(id);
  return ids;
}

Sessions& sessions(Core& core) { return *core.redis; }

void stop_redis(Core& core, std::string_view id, const std::shared_ptr<terminal::Session>& session) {
  auto removed = sessions(core).remove(id);
  if (!removed) return;
  removed->cancel.cancel();
  if (session) session->finish(std::nullopt);
}

asio::awaitable<std::expected<std::shared_ptr<const Route>, RpcError>> redis_route(Core& core, Value params,
                                                                                   bool unsaved,
                                                                                   std::optional<Agent> agent) {
  if (agent) unsaved = false;
  auto preparing = blocking::run(
      [core = core.shared_from_this(), params, unsaved] { return prepare_route(*core, params, unsaved); });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(failure(prepared.error()));
  if (agent)
    if (auto ok = allow_redis_profile(prepared->profile, agent->grant, agent->token); !ok)
      co_return std::unexpected(std::move(ok.error()));
  auto route = std::make_shared<Route>();
  route->profile = std::move(prepared->profile);
  if (prepared->credentials.password) route->password.emplace(*prepared->credentials.password);
  if (prepared->credentials.client_key_pem) route->client_key_pem.emplace(*prepared->credentials.client_key_pem);
  route->tls = std::move(prepared->tls);
  if (route->profile.ssh_host_id) {
    const bool inline_profile = dispatch::member(params, "profile").is_object();
    std::optional<std::string> password;
    const Value& one_time = dispatch::member(params, inline_profile ? "ssh_password" : "password");
    if (one_time.is_string()) password = one_time.get<std::string>();
    auto connecting = connections::connection(core, *route->profile.ssh_host_id, std::move(password));
    auto connection = co_await std::move(connecting);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    route->ssh = std::move(*connection);
  }
  co_return std::shared_ptr<const Route>(std::move(route));
}

namespace {

// The lowest non-empty database when the session's own is empty; any
// failure leaves the session where it is.
asio::awaitable<void> select_nonempty(RedisSession& session) {
  auto locking = session.command_lock.lock();
  auto guard = co_await std::move(locking);
  const core::redis::wire::Command info = core::redis::args({"INFO", "keyspace"});
  auto executing = session.command.execute(*session.route, info, false);
  auto reply = co_await std::move(executing);
  if (!reply) co_return;
  const auto entries = core::redis::commands::keyspace(*reply);
  std::optional<std::uint32_t> lowest;
  for (const auto& entry : entries) {
    if (entry.keys == 0) continue;
    if (entry.database == session.command.database()) co_return;
    if (!lowest || entry.database < *lowest) lowest = entry.database;
  }
  if (!lowest) co_return;
  auto connecting = core::redis::connect(*session.route, *lowest);
  auto wire = co_await std::move(connecting);
  if (wire) session.command = core::redis::Connection(std::move(*wire), *lowest);
}

// Stops the Redis session once its terminal session is stopped or sent
// anything.
asio::awaitable<void> watch(std::weak_ptr<Core> weak, std::string id, std::shared_ptr<terminal::Session> session,
                            kernel::Receiver<terminal::Control> control) {
  auto stopped = session->stop.cancelled();
  auto message = control.recv();
  co_await (std::move(stopped) || std::move(message));
  if (auto core = weak.lock())
    stop_redis(*core, id, session);
  else
    session->finish(std::nullopt);
}

}  // namespace

asio::awaitable<Answer> open_redis(std::shared_ptr<Core> core, Value params, std::optional<Agent> agent) {
  // The window, the tab to replace and the database choice of the desktop
  // never come from an agent.
  const bool desktop = !agent;
  std::string window_id = "main";
  std::optional<std::string> replace;
  if (desktop) {
    if (const Value& window = dispatch::member(params, "window_id"); window.is_string())
      window_id = window.get<std::string>();
    auto checking = blocking::run([core, window_id] { return check_window(*core, window_id); });
    if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(failure(checked.error()));
    if (const Value& old = dispatch::member(params, "replace_session_id"); old.is_string())
      replace = old.get<std::string>();
  }
  const std::string owner = desktop ? std::string(terminal::kDesktopCaller) : agent->grant.id;

  auto routing = redis_route(*core, params, false, agent);
  auto route = co_await std::move(routing);
  if (!route) co_return std::unexpected(std::move(route.error()));
  const auto& profile = (*route)->profile;
  const std::string target = "redis:" + profile.id;

  std::optional<std::uint32_t> database;
  if (params.is_object() && params.contains("database")) {
    auto given = dispatch::unsigned_param(params, "database");
    if (!given || *given > 0xFFFF'FFFFu) co_return std::unexpected(input());
    database = static_cast<std::uint32_t>(*given);
  }
  // The database the replaced tab shows; a reconnect stays on it.
  std::optional<std::uint32_t> tab_database;
  if (replace) {
    auto finding = blocking::run([core, window_id, replace, target] {
      return check_workspace_terminal(*core, window_id, *replace, target, false);
    });
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(failure(found.error()));
    if (*found) tab_database = (*found)->redis_database;
    // The tab shows one database; a reconnect into another is refused.
    if (database && tab_database && *tab_database != *database)
      co_return std::unexpected(problem("redis_database_changed", "core.redis.database_changed"));
  }
  const bool prefer_nonempty = desktop && dispatch::flag_param(params, "prefer_nonempty_database");

  auto permits = sessions::reserve_session(*core, owner);
  if (!permits) co_return std::unexpected(std::move(permits.error()));
  auto executor = co_await asio::this_coro::executor;
  auto created = terminal::Session::create(executor, target, profile.name, SessionKind::redis, "");
  auto session = created.session;

  const bool pinned = tab_database || database || !desktop;
  const std::uint32_t chosen = tab_database.value_or(database.value_or(profile.database));
  auto connecting = core::redis::connect(**route, chosen);
  auto wire = co_await std::move(connecting);
  if (!wire) co_return std::unexpected(std::move(wire.error()));
  auto probing = core::redis::probe(**wire);
  auto probed = co_await std::move(probing);
  if (!probed) co_return std::unexpected(std::move(probed.error()));

  auto redis = std::make_shared<RedisSession>();
  redis->route = *route;
  redis->core = core;
  redis->command = core::redis::Connection(std::move(*wire), chosen);
  redis->cancel = session->stop;
  redis->pinned = pinned || prefer_nonempty;
  redis->version = (*probed)["version"];
  if (prefer_nonempty && !pinned) {
    auto selecting = select_nonempty(*redis);
    co_await std::move(selecting);
  }
  if (redis->pinned) session->info.lock()->redis_database = redis->command.database();
  // A desktop session stays registered after it ends, while its tab may
  // reconnect or close it; only the sessions of agents are left to the
  // sweep.
  if (!desktop) session->retain = true;

  // Registration, atomic with profile edits.
  Answer added;
  {
    std::lock_guard lock(core->redis_profiles_lock);
    auto saved = redis_profile(*core, profile.id);
    if (!saved) {
      added = std::unexpected(std::move(saved.error()));
    } else if (!saved->same_endpoint(profile)) {
      added = std::unexpected(problem("redis_conflict", "core.redis.profile_changed"));
    } else {
      sessions(*core).insert(session->id(), redis);
      added = sessions::add_session(*core, session, owner, std::move(*permits));
      if (added && desktop) {
        auto placed = attach_workspace_terminal(*core, window_id, session->snapshot(), replace, false, std::nullopt);
        if (!placed) added = std::unexpected(std::move(placed.error()));
      }
    }
  }
  if (!added) {
    stop_redis(*core, session->id(), session);
    core->sessions->remove(session->id());
    co_return added;
  }
  if (replace) core->sessions->remove(*replace);
  core->tasks().spawn(watch(core, session->id(), session, std::move(created.control)));
  co_return added;
}

namespace {

using dispatch::Access;
using dispatch::Call;
using dispatch::Method;
using dispatch::Result;

// Holds the handoff check of the session a call names while it runs.
template <class F>
asio::awaitable<Result> with_access(const Call& call, F work) {
  auto checking = sessions::desktop_data_access(*call.core, call.method, call.params);
  auto access = co_await std::move(checking);
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto running = work();
  co_return co_await std::move(running);
}

asio::awaitable<Result> close_or_disconnect(Core& core, const Value& params, bool close) {
  auto id = service::string(params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  const std::string session_id(*id);
  auto session = core.sessions->find(session_id);
  if (!session) co_return std::unexpected(RpcError::localized("operation_failed", "core.session.not.found.61e31bc0"));
  if (session->kind() != SessionKind::redis) co_return std::unexpected(input());
  if (close) {
    auto removing = blocking::run(
        [core = core.shared_from_this(), session_id] { return remove_workspace_session(*core, session_id); });
    if (auto removed = co_await std::move(removing); !removed) co_return std::unexpected(failure(removed.error()));
  }
  stop_redis(core, session_id, session);
  if (close) core.sessions->remove(session_id);
  co_return Value(true);
}

asio::awaitable<Result> redis_open(Call call) {
  auto core = call.core->shared_from_this();
  auto params = std::move(call.params);
  auto opening = open_redis(core, std::move(params));
  co_return co_await std::move(opening);
}

asio::awaitable<Result> redis_close(Call call) {
  auto closing = close_or_disconnect(*call.core, call.params, true);
  co_return co_await std::move(closing);
}

asio::awaitable<Result> redis_disconnect(Call call) {
  auto closing = close_or_disconnect(*call.core, call.params, false);
  co_return co_await std::move(closing);
}

Result redis_parse_uri(const Call&, const Value& params) { return core::redis::parse_uri(params); }

Result redis_profiles(const Call& call, const Value& params) {
  return redis_profile_command(*call.core, call.method, params);
}

asio::awaitable<Result> redis_profile_test(Call call) {
  auto work = [&call]() -> asio::awaitable<Result> {
    auto routing = redis_route(*call.core, call.params, true);
    auto route = co_await std::move(routing);
    if (!route) co_return std::unexpected(std::move(route.error()));
    auto probing = core::redis::probe_route(**route);
    co_return co_await std::move(probing);
  };
  auto running = with_access(call, work);
  co_return co_await std::move(running);
}

// A session method: the open session named by `id` serves it. The context
// also tells whether the saved profile moved to another endpoint since the
// session opened, and carries the saved environment label.
asio::awaitable<Result> redis_session_method(Call call) {
  auto work = [&call]() -> asio::awaitable<Result> {
    auto id = service::string(call.params, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto session = sessions(*call.core).find(*id);
    if (!session) co_return std::unexpected(core::redis::disconnected());
    auto calling = redis::call(session, call.method, call.params);
    auto answer = co_await std::move(calling);
    if (!answer || call.method != "redis.context") co_return answer;
    auto reading = blocking::run([core = call.core->shared_from_this(), profile_id = session->route->profile.id] {
      return redis_profile(*core, profile_id);
    });
    auto saved = co_await std::move(reading);
    if (!saved) co_return std::unexpected(failure(saved.error()));
    (*answer)["configuration_changed"] = !session->route->profile.same_endpoint(*saved);
    Value& profile = (*answer)["profile"];
    if (!profile.is_object()) profile = Value::object();
    profile["environment"] = saved->environment;
    co_return answer;
  };
  auto running = with_access(call, work);
  co_return co_await std::move(running);
}

Result redis_format(const Call&, const Value& params) { return core::redis::format_value(params); }

constexpr auto kSessions = events::ResourceKind::sessions;
constexpr auto kConfiguration = events::ResourceKind::configuration;

constexpr Method kMethods[] = {
    async_method<redis_open>("redis.open", Access::admin).publishes(kSessions),
    async_method<redis_close>("redis.close", Access::admin).publishes(kSessions),
    async_method<redis_disconnect>("redis.disconnect", Access::admin).publishes(kSessions),
    dispatch::sync_method<redis_parse_uri>("redis.parse_uri", Access::admin, dispatch::Runs::worker),
    dispatch::sync_method<redis_format>("redis.format", Access::admin, dispatch::Runs::run),
    dispatch::sync_method<redis_profiles>("redis.profile.list", Access::admin, dispatch::Runs::run),
    dispatch::sync_method<redis_profiles>("redis.profile.save", Access::admin, dispatch::Runs::run)
        .wakes()
        .publishes(kConfiguration, true),
    dispatch::sync_method<redis_profiles>("redis.profile.delete", Access::admin, dispatch::Runs::run)
        .wakes()
        .publishes(kConfiguration, true),
    // An agent's read of one profile; the desktop lists them instead.
    dispatch::sync_method<redis_profiles>("redis.profile.get", Access::admin, dispatch::Runs::run),
    async_method<redis_profile_test>("redis.profile.test", Access::admin),
    async_prefix_method<redis_session_method>("redis.", Access::admin),
};

}  // namespace

}  // namespace tarno::core::service::redis

namespace tarno::core::service::dispatch {
std::span<const Method> redis_methods() { return redis::kMethods; }
}  // namespace tarno::core::service::dispatch
