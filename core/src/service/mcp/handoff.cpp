// Handing a desktop session to an agent and back: workspace.handoff for the
// desktop, mcp.handoff.release for the agent holding it. The session's
// handoff slot is written only here, under its write lock, which waits for
// every action in flight on the session (each holds the read side) and
// keeps new ones out until the change is done. Every change first drains
// what the previous controller queued.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "service/database/internal.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/database/query.hpp"
#include "tarno/core/database/session.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/mcp_profiles.hpp"
#include "tarno/core/service/redis.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/hooks.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/kernel/channel.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::service::mcp_handoff {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using dispatch::Call;
using dispatch::Result;
using json::Value;
using protocol::RpcError;
using protocol::SessionInfo;
using protocol::SessionKind;
using protocol::SessionState;
using Checked = std::expected<void, RpcError>;

namespace {

// Bounds the wait for a terminal's barrier. The session's write lock is held meanwhile, so a
// terminal that does not answer would otherwise block every action on the session without end.
constexpr auto kDrainLimit = 3s;

RpcError busy() {
  return RpcError("session_busy", "Wait for the current operation to finish before changing control.");
}

// A session whose cancellation was requested still counts as live: it has not ended and may have
// work to drain.
bool live(const SessionInfo& info) {
  return info.state == SessionState::running || info.state == SessionState::cancel_requested;
}

// The capability a grant needs to be handed the session; none for a
// session that cannot be handed over.
std::optional<std::string_view> handoff_capability(const SessionInfo& info) {
  if (info.kind == SessionKind::redis) return "redis.read";
  if (info.kind == SessionKind::database) return "database.read";
  if (info.kind == SessionKind::terminal) {
    // Terminals can be handed over only on adb and serial targets. One with any other target falls
    // through to nullopt, which workspace_handoff answers as unavailable.
    if (info.target.starts_with("adb:")) return "android.shell";
    if (info.target.size() >= 7 && info.target.starts_with("serial:")) return "serial.shell";
  }
  return std::nullopt;
}

// Every input and resize queued before the barrier has been handled once
// the terminal's I/O task answers it.
asio::awaitable<Checked> drain_terminal(terminal::Session& session, const SessionInfo& info) {
  {
    // The block ends the zmodem lock before the coroutine first suspends. A running transfer is
    // refused at once instead of being waited for.
    auto zmodem = session.zmodem.lock();
    if (*zmodem && (*zmodem)->busy()) co_return std::unexpected(busy());
  }
  // A session that has ended gets no barrier. Only a release can arrive here in that state, since
  // workspace_handoff refuses sessions that are not live.
  if (!live(info)) co_return Checked{};
  auto exchange = [](terminal::Session& session) -> asio::awaitable<bool> {
    // The barrier carries its own reply channel and travels through the same control queue as the
    // input, so its answer comes after whatever was queued before it. One slot is enough for the
    // single reply.
    auto [reply, replied] = kernel::channel<std::monostate>(1);
    auto sending = session.control.send(terminal::Barrier{std::move(reply)});
    if (auto sent = co_await std::move(sending); !sent) co_return false;
    auto receiving = replied.recv();
    auto answer = co_await std::move(receiving);
    co_return answer.has_value();
  };
  auto waiting = kernel::with_timeout(kDrainLimit, exchange(session));
  auto drained = co_await std::move(waiting);
  // The outer optional is empty on timeout and the inner value is false when the barrier could not
  // be sent or got no answer. All of these are reported as busy, and the holder stays as it was.
  if (!drained || !*drained) co_return std::unexpected(busy());
  co_return Checked{};
}

// Settles the previous controller's work according to the kind of session. Both callers hold the
// handoff write lock and change the holder only after this succeeds.
asio::awaitable<Checked> handoff_barrier(Core& core, const sessions::SessionPtr& session, const SessionInfo& info) {
  if (info.kind == SessionKind::redis) {
    auto redis = redis::sessions(core).find(info.id);
    if (!redis) co_return std::unexpected(unavailable());
    // Turns writing off in either direction, so write mode enabled by one controller does not
    // carry over to the next. If the call fails, the handoff fails too.
    auto calling = redis::call(redis, "redis.writing", Value{{"enabled", false}});
    if (auto done = co_await std::move(calling); !done) co_return std::unexpected(std::move(done.error()));
    co_return Checked{};
  }
  if (info.kind == SessionKind::database) {
    auto database = service::database::db_session(core, Value{{"id", info.id}});
    if (!database) co_return std::unexpected(std::move(database.error()));
    // Guards the query map while it is walked. Nothing below suspends before the lock is released.
    std::lock_guard lock((*database)->queries_lock);
    // One active query is enough to refuse the change. It is neither cancelled nor waited for, so
    // the caller has to try again once it has finished.
    for (const auto& [id, query] : (*database)->queries)
      if (query->active()) co_return std::unexpected(busy());
    co_return Checked{};
  }
  auto draining = drain_terminal(*session, info);
  co_return co_await std::move(draining);
}

// The checks of handing `info`'s session to `grant_id`.
asio::awaitable<Checked> check_grant(Core& core, const SessionInfo& info, std::string_view capability,
                                     const std::string& grant_id) {
  // The lambda keeps its own copy of the id and a shared pointer to the core, because it runs as
  // blocking database work apart from this coroutine.
  auto reading = blocking::database(
      [core = core.shared_from_this(), grant_id] { return core->store().get<protocol::Grant>("grants", grant_id); });
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(failure(stored.error()));
  if (!*stored) co_return std::unexpected(unavailable());
  const protocol::Grant& grant = **stored;
  // A missing grant, a target it does not allow and a missing capability all get the same answer.
  if (!permissions::allows_host(grant, info.target) || !permissions::has_capability(grant, capability))
    co_return std::unexpected(unavailable());
  if (info.kind == SessionKind::redis) {
    auto redis = redis::sessions(core).find(info.id);
    if (!redis) co_return std::unexpected(unavailable());
    // The target alone is not enough for Redis: the profile may be reached through an SSH host,
    // and the grant must be allowed that route too.
    co_return mcp_profiles::allow_profile_route(redis->route->profile.ssh_host_id, grant);
  }
  if (info.kind == SessionKind::database) {
    auto database = service::database::db_session(core, Value{{"id", info.id}});
    if (!database) co_return std::unexpected(std::move(database.error()));
    if (auto ok = service::database::check_database_location((*database)->route.profile, grant); !ok) co_return ok;
    // Sessions on an SQLite file are refused even when the grant passes the location check.
    if ((*database)->route.sqlite_file) co_return std::unexpected(unavailable());
  }
  co_return Checked{};
}

// Gives a session to a grant or takes it back. The order matters: lock, look at the session, check
// the grant, drain, and only then set the holder, so that a failure at any step leaves control
// where it was.
asio::awaitable<Result> workspace_handoff(Call call) {
  auto id = service::string(call.params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto found = sessions::session(*call.core, *id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const sessions::SessionPtr session = std::move(*found);
  auto locking = session->handoff.lock.write();
  auto guard = co_await std::move(locking);

  // Taken after the lock, since the wait may have been long enough for the session to end. The
  // guard lives until the coroutine returns, so the holder tested below cannot change in between.
  const SessionInfo info = session->snapshot();
  const auto owner = call.core->sessions->owner(info.id);
  const auto capability = handoff_capability(info);
  // These conditions hold for a take-back as well as a handover: the session must be live, owned
  // by the desktop and of a kind that can be handed over.
  if (!live(info) || !owner || *owner != terminal::kDesktopCaller || !capability)
    co_return std::unexpected(unavailable());

  std::optional<std::string> grant_id;
  // A grant_id that is absent, null or not a string means that the desktop takes the session back.
  if (const Value& given = dispatch::member(call.params, "grant_id"); given.is_string())
    grant_id = given.get<std::string>();
  if (grant_id) {
    // Naming the present holder again skips the grant check, but it still drains the session and
    // publishes.
    if (grant_id != session->handoff.holder) {
      auto checking = check_grant(*call.core, info, *capability, *grant_id);
      if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
    }
  } else if (!session->handoff.holder) {
    co_return Value{{"grant_id", nullptr}, {"id", info.id}};
  }
  auto draining = handoff_barrier(*call.core, session, info);
  if (auto drained = co_await std::move(draining); !drained) co_return std::unexpected(std::move(drained.error()));
  // For a take-back grant_id is empty, so this same assignment clears the holder.
  session->handoff.holder = grant_id;
  call.core->events().publish_resource(events::ResourceKind::workspace);
  co_return Value{{"grant_id", grant_id ? Value(*grant_id) : Value()}, {"id", info.id}};
}

// Lets the holding agent give the session back early. Unlike workspace_handoff it does not ask for
// a live session, so an agent can also release one that has ended.
asio::awaitable<Result> release_handoff(Call call) {
  if (!call.grant()) co_return std::unexpected(RpcError("permission_denied", "Use a registered MCP credential."));
  auto id = service::string(call.params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto found = sessions::session(*call.core, *id);
  // The lookup's own error is replaced, so an agent gets the same answer for an unknown session as
  // for one it does not hold.
  if (!found) co_return std::unexpected(unavailable());
  const sessions::SessionPtr session = std::move(*found);
  auto locking = session->handoff.lock.write();
  auto guard = co_await std::move(locking);
  // An empty holder also differs from the id, so a session that is not handed over is refused
  // here. The test comes after the lock because the desktop may have taken the session back during
  // the wait.
  if (session->handoff.holder != call.grant()->id) co_return std::unexpected(unavailable());
  const SessionInfo info = session->snapshot();
  auto draining = handoff_barrier(*call.core, session, info);
  if (auto drained = co_await std::move(draining); !drained) co_return std::unexpected(std::move(drained.error()));
  session->handoff.holder.reset();
  call.core->events().publish_resource(events::ResourceKind::workspace);
  co_return Value(true);
}

}  // namespace

}  // namespace tarno::core::service::mcp_handoff

namespace tarno::core::service::dispatch {

namespace {

// Both publish their workspace change themselves: a take-back of a session
// that was not handed over changes nothing and publishes nothing.
constexpr Method kMethods[] = {
    async_method<mcp_handoff::release_handoff>("mcp.handoff.release", Access::agent),
    async_method<mcp_handoff::workspace_handoff>("workspace.handoff", Access::admin),
};

}  // namespace

std::span<const Method> mcp_handoff_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
