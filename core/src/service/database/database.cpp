// database.*: the desktop's SQL client. The saved configuration (profiles
// and saved queries) is configuration.cpp; this file builds the
// route of a profile, opens, tests, disconnects and closes sessions, and
// holds the family's method table. The query, catalog, completion, format
// and row-write methods join the table from their own files.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/database/engines.hpp"
#include "tarno/core/database/session.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::service::database {
namespace {

namespace asio = boost::asio;
using core::database::DatabaseRoute;
using core::database::DatabaseSession;
using json::Value;
using protocol::RpcError;

using Answer = std::expected<Value, RpcError>;
using dispatch::Call;

std::unexpected<RpcError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(RpcError(std::string(code), std::string(message)));
}

// Returns the absolute path with symbolic links resolved. The file must already exist, because
// canonical fails on a missing one, so a new SQLite file cannot be created by opening a profile.
std::expected<std::string, RpcError> canonical_database_file(const std::string& file) {
  std::string path = file;
  if (path == "~" || path.starts_with("~/")) {
    // With HOME set to /home/u, "~/data/app.db" loses its first character and becomes
    // "/home/u/data/app.db". A form such as "~other/app.db" is not expanded, and without HOME the
    // tilde stays and is looked up as an ordinary relative name.
    const char* home = std::getenv("HOME");
    if (home) path = std::string(home) + path.substr(1);
  }
  std::error_code ec;
  // The error_code overload reports a missing file or a denied directory as a value, where the
  // other overload would throw.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail("database_file", "The SQLite file cannot be opened.");
  auto text = canonical.string();
  // POSIX file names are arbitrary bytes, so a path that resolves may still not be valid text.
  if (!tarno::text::utf8::valid(text)) return fail("database_file", "The SQLite path is not valid UTF-8.");
  return text;
}

// The blocking half of a route: the profile (saved, or a tested draft) and
// its password, read under the profile lock so that neither changes
// between the two reads.
std::expected<DatabaseRoute, RpcError> route_parts(Core& core, const Value& params, bool allow_draft) {
  // The lock covers the whole function and is released on return, so db_route never holds it while
  // it waits for the SSH connection.
  std::lock_guard lock(core.database_profiles_lock);
  DatabaseRoute route;
  // Both conditions must hold for a draft. When drafts are not allowed, or `profile` is not an
  // object, the request is read as naming a saved profile by `profile_id`.
  if (allow_draft && dispatch::member(params, "profile").is_object()) {
    auto draft = profile_draft(core, params);
    if (!draft) return std::unexpected(std::move(draft.error()));
    route.profile = std::move(*draft);
  } else {
    auto id = service::string(params, "profile_id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto profile = stored_profile(core, *id);
    if (!profile) return std::unexpected(std::move(profile.error()));
    route.profile = std::move(*profile);
  }
  // A profile without a server is a local file. It returns here with neither password nor SSH
  // connection, and a `password` parameter sent with it is not looked at.
  if (!route.profile.server()) {
    auto file = canonical_database_file(route.profile.file);
    if (!file) return std::unexpected(std::move(file.error()));
    route.sqlite_file = std::move(*file);
    return route;
  }
  // Two layers of result: the outer one is a rejected password, the inner one says whether the
  // request carried a password at all.
  auto password = request_password(params);
  if (!password) return std::unexpected(std::move(password.error()));
  // A password in the request wins over the stored one. Without either, or when the credential id
  // lacks the expected prefix, the route keeps its password unset and that is not an error here.
  if (*password) {
    route.password = platform::SecretBuffer(**password);
  } else if (route.profile.credential_id &&
             route.profile.credential_id->starts_with(protocol::database::kCredentialPrefix)) {
    auto secret = core.store().profile_secret(*route.profile.credential_id);
    if (!secret)
      return fail("database_credential", "The database password is unavailable. Enter it in the connection settings.");
    route.password = std::move(*secret);
  }
  return route;
}

// Builds a route in two steps: route_parts runs as a blocking job, then the SSH connection is
// awaited on this coroutine. The core and the parameters are taken by value, so they live in the
// coroutine's frame across both waits.
asio::awaitable<std::expected<DatabaseRoute, RpcError>> db_route(std::shared_ptr<Core> core, Value params,
                                                                 bool allow_draft) {
  auto job = blocking::database([core, params, allow_draft] { return route_parts(*core, params, allow_draft); });
  auto parts = co_await std::move(job);
  if (!parts) co_return std::unexpected(failure(parts.error()));
  DatabaseRoute route = std::move(*parts);
  // Only a profile that names an SSH host gets a connection; otherwise route.ssh stays as
  // constructed.
  if (route.profile.ssh_host_id) {
    const Value& ssh_password = dispatch::member(params, "ssh_password");
    std::optional<std::string> password;
    if (ssh_password.is_string()) password = ssh_password.get<std::string>();
    auto connecting = connections::connection(*core, *route.profile.ssh_host_id, std::move(password));
    auto connection = co_await std::move(connecting);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    // The connection is stored in the route, so it moves with it into the DatabaseSession that
    // open_database creates.
    route.ssh = std::move(*connection);
  }
  co_return route;
}

// Ends the session once its token or its terminal session's is cancelled,
// or its control channel delivers anything or closes: a close sent there
// ends it like any other stop.
asio::awaitable<void> watch(std::weak_ptr<Core> weak, std::string id, sessions::SessionPtr session,
                            kernel::CancellationToken cancel, kernel::Receiver<terminal::Control> control) {
  using namespace tarno::kernel::awaitable_operators;
  auto stop = session->stop;
  co_await (cancel.cancelled() || stop.cancelled() || control.recv());
  // The watcher holds the core weakly and so does not keep it alive. If the core is gone there is
  // no map left to update and only the session is finished. If stop_database itself caused the
  // wake-up, this second call finds no entry and returns.
  if (auto core = weak.lock())
    stop_database(*core, id, session);
  else
    session->finish(std::nullopt);
}

// Registers the session only if the stored profile still equals the one the route was built from.
// The probe ran without the lock, so the profile may have been edited or deleted meanwhile, for
// example given another host.
Answer registered_check(Core& core, const DatabaseRoute& route, const std::string& id,
                        const std::shared_ptr<DatabaseSession>& session) {
  // Comparison and insertion share one hold of the lock: a change made under it is either seen
  // here or happens once the session is already in the map.
  std::lock_guard lock(core.database_profiles_lock);
  auto saved = stored_profile(core, route.profile.id);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (*saved != route.profile)
    return fail("database_profile_changed", "The connection profile changed. Open it again.");
  core.database_sessions->insert(id, session);
  return Value(true);
}

}  // namespace

// Ends a session at most once: whoever removes it from the map stops it.
void stop_database(Core& core, const std::string& id, const sessions::SessionPtr& session) {
  // The removal decides who stops the session. If end_session and the watcher both arrive, the
  // first receives the entry and the second gets nothing and returns.
  auto removed = core.database_sessions->remove(id);
  if (!removed) return;
  // Wakes the watcher, which waits on a copy of this token.
  removed->cancel.cancel();
  if (session) session->finish(std::nullopt);
}

// Opens a session in a fixed order: checks, route, reservation and probe come first, while nothing
// is registered. Then the session enters the database map, the registry and, for the desktop, a
// window. A failure in the last two steps is undone in one place.
asio::awaitable<Answer> open_database(Call call) {
  // An owning pointer, since the blocking jobs below capture the core and run while this coroutine
  // is suspended.
  auto core = call.core->shared_from_this();
  // The desktop's sessions open into a workspace window; agents' do not.
  const bool desktop = call.admin();
  std::string window_id = "main";
  if (const Value& w = dispatch::member(call.params, "window_id"); w.is_string()) window_id = w.get<std::string>();
  // Checked before the route is built, so an unusable window is reported without connecting to
  // anything.
  if (desktop) {
    auto checking = blocking::run([core, window_id] { return check_window(*core, window_id); });
    if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(failure(checked.error()));
  }
  std::optional<std::string> replace;
  if (const Value& r = dispatch::member(call.params, "replace_session_id"); r.is_string())
    replace = r.get<std::string>();
  // Drafts are refused: a session is always opened from a saved profile.
  auto routing = db_route(core, call.params, false);
  auto route = co_await std::move(routing);
  if (!route) co_return std::unexpected(std::move(route.error()));
  if (const auto& grant = call.grant(); grant)
    if (auto allowed = allow_database_profile(route->profile, *grant, call.token); !allowed)
      co_return std::unexpected(std::move(allowed.error()));
  // For a profile with id "p1" this is "database:p1". It serves both as the new session's target
  // and as the target against which the tab to be replaced is checked.
  const std::string target = "database:" + route->profile.id;
  if (desktop && replace) {
    auto finding = blocking::run([core, window_id, replace, target] {
      return check_workspace_terminal(*core, window_id, *replace, target, false);
    });
    if (auto found = co_await std::move(finding); !found) co_return std::unexpected(failure(found.error()));
  }
  // Reserved before the probe, so a caller refused here causes no probe of the database. The
  // permits are later handed over to add_session_with_task.
  auto permits = sessions::reserve_session(*core, call.caller.client_id());
  if (!permits) co_return std::unexpected(std::move(permits.error()));
  // An unreachable database or a refused login ends the call here, before any session object
  // exists.
  auto probing = core::database::probe(*route);
  if (auto probed = co_await std::move(probing); !probed) co_return std::unexpected(std::move(probed.error()));

  auto created = terminal::Session::create(co_await asio::this_coro::executor, target, route->profile.name,
                                           protocol::SessionKind::database, std::string());
  auto session = created.session;
  // An agent's ended session is left to the registry's sweep, as its
  // executions are; the desktop's stays with its tab.
  if (!desktop) session->retain = true;
  // The same id keys the session registry and the database map, which lets the stop and close
  // paths find both entries from one string.
  const std::string id = session->id();
  // Copies go to the DatabaseSession and to the watcher. Cancelling through the map's entry must
  // reach the watcher's copy, so both have to come from this one token.
  const kernel::CancellationToken cancel;
  // The route is moved away here; later code must read it through database_session->route.
  auto database_session = std::make_shared<DatabaseSession>(std::move(*route), cancel);
  auto job = blocking::database(
      [core, id, database_session] { return registered_check(*core, database_session->route, id, database_session); });
  // Nothing needs undoing on this failure, because registered_check inserts only on success and
  // the registry does not have the session yet.
  if (auto checked = co_await std::move(job); !checked) co_return std::unexpected(failure(checked.error()));

  auto added =
      sessions::add_session_with_task(*core, session, call.caller.client_id(), std::move(*permits), std::nullopt);
  // Placed in the window only after it was added to the registry. A placing error is folded into
  // `added`, so both failures share the clean-up below.
  if (added && desktop) {
    auto placing = blocking::run([core, window_id, info = session->snapshot(), replace] {
      return attach_workspace_terminal(*core, window_id, info, replace, false, std::nullopt);
    });
    if (auto placed = co_await std::move(placing); !placed) added = std::unexpected(failure(placed.error()));
  }
  if (!added) {
    // The database map entry is already present at this point, even when adding to the registry
    // was what failed, so it has to be taken out here.
    stop_database(*core, id, session);
    (void)core->sessions->remove(id);
    co_return std::unexpected(std::move(added.error()));
  }
  // A reconnect ends the session it replaces, so nothing stays live
  // outside the registry.
  if (replace) {
    // Reached only once the new session is fully in place, so a failed reconnect leaves the old
    // one running. The kind test keeps an id that belongs to another kind of session from being
    // ended here.
    if (auto old = core->sessions->find(*replace); old && old->kind() == protocol::SessionKind::database) {
      stop_database(*core, *replace, old);
      (void)core->sessions->remove(*replace);
    }
  }
  // Tracked, so that shut-down waits for the watcher's stop of the session.
  core->tasks().spawn(watch(core, id, session, cancel, std::move(created.control)));
  // On success this is the value add_session_with_task returned.
  co_return std::move(*added);
}

// Unlike test_profile, accepts no draft. The route is local, so it is released when the coroutine
// ends.
asio::awaitable<std::expected<void, RpcError>> probe_profile(std::shared_ptr<Core> core, Value params) {
  auto routing = db_route(core, std::move(params), false);
  auto route = co_await std::move(routing);
  if (!route) co_return std::unexpected(std::move(route.error()));
  auto probing = core::database::probe(*route);
  if (auto probed = co_await std::move(probing); !probed) co_return std::unexpected(std::move(probed.error()));
  co_return std::expected<void, RpcError>{};
}

namespace {

// Shared by close and disconnect. Both stop the live database session; close also removes it from
// the workspace and the registry, while disconnect leaves those entries in place. Disconnecting a
// session that has already ended but is still registered returns true, since stop_database then
// does nothing.
asio::awaitable<Answer> end_session(Call call, bool close) {
  auto id = service::string(call.params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto session = sessions::session(*call.core, *id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The lookup covers sessions of other kinds too, and these must not be ended through a database
  // method.
  if ((*session)->kind() != protocol::SessionKind::database)
    co_return fail("invalid_input", "This is not a database workspace.");
  const std::string key(*id);
  if (close) {
    // The workspace entry goes first: if that fails, the call returns with the database session
    // still running.
    auto removing =
        blocking::run([core = call.core->shared_from_this(), key] { return remove_workspace_session(*core, key); });
    if (auto removed = co_await std::move(removing); !removed) co_return std::unexpected(failure(removed.error()));
  }
  // Stopped before the registry entry is removed, so the session is finished before it disappears
  // from the list.
  stop_database(*call.core, key, *session);
  if (close) (void)call.core->sessions->remove(key);
  co_return Value(true);
}

// The method table takes a function of one Call as a template argument, so these wrappers fix the
// flag.
asio::awaitable<Answer> close_database(Call call) { co_return co_await end_session(std::move(call), true); }
asio::awaitable<Answer> disconnect_database(Call call) { co_return co_await end_session(std::move(call), false); }

// Probes a profile without keeping a session. Drafts are allowed, so settings can be tried before
// they are saved.
asio::awaitable<Answer> test_profile(Call call) {
  auto routing = db_route(call.core->shared_from_this(), call.params, true);
  auto route = co_await std::move(routing);
  if (!route) co_return std::unexpected(std::move(route.error()));
  auto probing = core::database::probe(*route);
  if (auto probed = co_await std::move(probing); !probed) co_return std::unexpected(std::move(probed.error()));
  co_return Value(true);
}

// Turns the method name into part of the function's type, so that one body serves six table
// entries and configuration still learns which was called.
template <const char* Method>
Answer configured(const Call& call, const Value& params) {
  return configuration(*call.core, Method, params);
}

// Any other name under the family.
Answer unknown_database(const Call&, const Value&) { return fail("method_not_found", "Unknown database operation."); }

// A string literal cannot be a template argument of pointer type, but a named array with static
// storage can. Each constant therefore serves as both the argument of configured and the name in
// the table.
constexpr char kProfileList[] = "database.profile.list";
constexpr char kProfileSave[] = "database.profile.save";
constexpr char kProfileDelete[] = "database.profile.delete";
constexpr char kSavedList[] = "database.saved.list";
constexpr char kSavedSave[] = "database.saved.save";
constexpr char kSavedDelete[] = "database.saved.delete";

}  // namespace
}  // namespace tarno::core::service::database

namespace tarno::core::service::dispatch {
namespace {

using namespace database;
using events::ResourceKind;

// Calls that change sessions or saved configuration publish that resource; listing and testing
// publish nothing. Profile saves and deletes also wake, saved-query ones do not. A new
// configuration method needs its constant twice in its entry, as template argument and as name,
// and the two must match.
constexpr Method kMethods[] = {
    async_method<open_database>("database.open", Access::admin).publishes(ResourceKind::sessions),
    async_method<close_database>("database.close", Access::admin).publishes(ResourceKind::sessions),
    async_method<disconnect_database>("database.disconnect", Access::admin).publishes(ResourceKind::sessions),
    async_method<test_profile>("database.profile.test", Access::admin),
    sync_method<configured<kProfileList>>(kProfileList, Access::admin, Runs::database),
    sync_method<configured<kProfileSave>>(kProfileSave, Access::admin, Runs::database)
        .wakes()
        .publishes(ResourceKind::configuration, true),
    sync_method<configured<kProfileDelete>>(kProfileDelete, Access::admin, Runs::database)
        .wakes()
        .publishes(ResourceKind::configuration, true),
    sync_method<configured<kSavedList>>(kSavedList, Access::admin, Runs::database),
    sync_method<configured<kSavedSave>>(kSavedSave, Access::admin, Runs::database)
        .publishes(ResourceKind::configuration, true),
    sync_method<configured<kSavedDelete>>(kSavedDelete, Access::admin, Runs::database)
        .publishes(ResourceKind::configuration, true),
    prefix_method<unknown_database>("database.", Access::admin, Runs::worker),
};

}  // namespace

// The table has static storage, so the returned span stays valid for the life of the program.
std::span<const Method> database_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
