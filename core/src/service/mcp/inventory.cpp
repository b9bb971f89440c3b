// The agent inventory (mcp.inventory, mcp.resource): what one caller may
// reach, enumerated afresh on every request from the store and the live
// services, then filtered, sorted and paged by mcp_inventory. Nothing is
// kept between requests; a cursor carries everything a next page needs.
#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "service/database/internal.hpp"
#include "service/mcp/android.hpp"
#include "service/ssh_sessions/impl.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/core/mcp_inventory/paging.hpp"
#include "tarno/core/mcp_inventory/sources.hpp"
#include "tarno/core/operation_log/journal.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/android_forwards.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/service/forwarding.hpp"
#include "tarno/core/service/logs.hpp"
#include "tarno/core/service/mcp_profiles.hpp"
#include "tarno/core/service/redis.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/service/mcp_transfers.hpp"
#include "tarno/core/service/transfers.hpp"
#include "tarno/core/service/workspaces.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/core/tunnels/tunnel.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::service::mcp_inventory {

namespace asio = boost::asio;
using namespace core::mcp_inventory;
using dispatch::Call;
using dispatch::Result;
using protocol::Grant;
using protocol::HostProfile;
using protocol::RpcError;
using protocol::SessionKind;
using protocol::SessionState;
using Items = std::expected<std::vector<Item>, RpcError>;

namespace {

// Passed with a start of 0 to the operation log's list call in recordings. The permission filter
// there runs on what that call returned, so the caller can end up with fewer entries than were
// read.
constexpr std::uint64_t kRecordings = 4096;

// An empty filter asks for every kind, so this is true for each kind then. Batches and recordings
// do not go through this test: they compare the filter directly and so stay out of an unfiltered
// listing.
bool wanted(const std::optional<Kind>& filter, Kind kind) { return !filter || *filter == kind; }

// Loads the records saved under `kind` and turns a storage failure into an RpcError. The kind is
// taken by value because an asio awaitable does not start until it is awaited: callers pass a
// literal and await in a later statement, when a reference to the temporary string would already
// dangle.
template <class T>
asio::awaitable<std::expected<std::vector<T>, RpcError>> stored(const Call& call, std::string kind) {
  // The closure below holds this shared pointer, so the core cannot be destroyed while the read is
  // still pending.
  auto core = call.core->shared_from_this();
  auto listing = blocking::database([core, kind] { return core->store().list<T>(kind); });
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(failure(listed.error()));
  co_return std::move(*listed);
}

using redis::allow_redis_profile;

// The state one request shares among its sources: they read the filter, the caller, the grant test
// and the hosts, and append to the one item list. It lives in the frame of inventory_items and
// refers to that function's call, so a source must be awaited there and must not keep a reference
// afterwards.
struct Enumeration {
  const Call& call;
  std::optional<Kind> filter;
  Caller caller;
  // Answers whether the caller may use a capability on a target. It starts empty and is set in
  // inventory_items before the first source runs.
  Allowed allowed;
  // Loaded before the sources whatever the filter says, since session, execution, transfer and
  // forward items are built with it too, not just the hosts themselves.
  std::vector<HostProfile> hosts;
  std::vector<Item> items;
};

// Lists the saved hosts within the grant's scope, or all of them when there is no grant. Host
// scope alone decides whether a host appears; the capability test is handed on to host_item.
asio::awaitable<std::expected<void, RpcError>> ssh_hosts(Enumeration& e) {
  std::vector<std::pair<std::string, connections::ConnectionPtr>> pool;
  {
    // The pool is copied and its lock released at the end of this block, so the health checks and
    // the building of items below do not hold up others who need the pool.
    auto locking = e.call.core->connections->pool_lock.lock();
    auto guard = co_await std::move(locking);
    pool.assign(e.call.core->connections->pool.begin(), e.call.core->connections->pool.end());
  }
  const auto& grant = e.call.grant();
  for (const auto& host : e.hosts) {
    if (grant && !permissions::allows_host(*grant, host.id)) continue;
    // A pooled connection that is null or no longer healthy does not count, so a host with a dead
    // connection in the pool is listed as not connected.
    const bool connected = std::any_of(pool.begin(), pool.end(), [&](const auto& entry) {
      return entry.first == host.id && entry.second && entry.second->healthy_now();
    });
    e.items.push_back(host_item(host, connected, e.caller, e.allowed));
  }
  co_return std::expected<void, RpcError>{};
}

// Gets its sessions from the session.list handler instead of walking the registry, so both answer
// from the same list. The workspace sessions are read first because ssh_session_item needs them
// for each element. One element that cannot be turned into an item fails the whole listing.
asio::awaitable<std::expected<void, RpcError>> ssh_sessions_source(Enumeration& e) {
  auto core = e.call.core->shared_from_this();
  auto reading = blocking::database([core] { return workspaces::active_workspace_sessions(*core); });
  auto workspace = co_await std::move(reading);
  if (!workspace) co_return std::unexpected(failure(workspace.error()));
  // The inner call acts with the same token and caller but gets an empty parameter object, so the
  // kind, id or cursor of the inventory request cannot be taken for parameters of session.list.
  Call listing;
  listing.core = e.call.core;
  listing.token = e.call.token;
  listing.method = "session.list";
  listing.params = json::Value::object();
  listing.caller = e.call.caller;
  auto running = ssh_sessions::session_list(std::move(listing));
  auto listed = co_await std::move(running);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // A reply without a `sessions` array counts as having no sessions, not as an error.
  const auto sessions = listed->find("sessions");
  if (sessions == listed->end() || !sessions->is_array()) co_return std::expected<void, RpcError>{};
  for (const auto& element : *sessions) {
    auto item = ssh_session_item(element, e.hosts, *workspace, e.caller);
    if (!item) co_return std::unexpected(RpcError("operation_failed", std::move(item.error())));
    e.items.push_back(std::move(*item));
  }
  co_return std::expected<void, RpcError>{};
}

// Lists the caller's own executions. Being allowed to exec on the target is not enough: the
// recorded owner must equal the caller's identity, and a session without an owner is left out. The
// owner test also applies to a caller without a grant, for whom e.allowed is true everywhere.
void executions(Enumeration& e) {
  for (const auto& session : e.call.core->sessions->all()) {
    // The snapshot is a copy, so the tests below and the finished item describe the same moment
    // even if the session changes meanwhile.
    const protocol::SessionInfo info = session->snapshot();
    if (info.kind != SessionKind::execution) continue;
    if (!e.allowed(info.target, "exec")) continue;
    const auto owner = e.call.core->sessions->owner(info.id);
    if (!owner || *owner != e.caller.identity) continue;
    e.items.push_back(execution_item(info, e.hosts));
  }
}

// Database and Redis profiles, each followed by its live sessions that the
// caller may see.
template <class Profile, class Access, class Location, class ProfileItem, class SessionItem>
asio::awaitable<void> profiles_with_sessions(Enumeration& e, const std::vector<Profile>& profiles,
                                             std::string_view prefix, Kind profile_kind, Kind session_kind,
                                             Access access, Location location, ProfileItem profile_item,
                                             SessionItem session_item) {
  const auto& grant = e.call.grant();
  for (const auto& profile : profiles) {
    // This is the target the profile's sessions run under: prefix "redis:" and id "7" give
    // "redis:7", which is compared with each session's target below.
    const std::string key = std::string(prefix) + profile.id;
    // Without a grant both flags are true. With one they are independent: `use` comes from the
    // profile's access rule, `manage` from the profiles.manage capability on the key plus the
    // location check. A profile is skipped only when both are false, so one that may be managed
    // but not used is still listed.
    const bool use = !grant || access(profile, *grant, e.call.token).has_value();
    const bool manage = e.allowed(key, "profiles.manage") && (!grant || location(profile, *grant).has_value());
    if (!use && !manage) continue;
    if (wanted(e.filter, profile_kind)) e.items.push_back(profile_item(profile, use, manage));
    // Sessions need `use`; the right to manage a profile does not reveal them. When the filter
    // names the session kind, the profile item above is left out but its sessions are still
    // walked.
    if (!use || !wanted(e.filter, session_kind)) continue;
    for (const auto& session : e.call.core->sessions->all()) {
      const protocol::SessionInfo info = session->snapshot();
      if (info.target != key || info.state != SessionState::running) continue;
      // The read lock is held until the item is built, so the visibility test and the handed-off
      // flag in the item are based on the same holder.
      auto locking = session->handoff.lock.read();
      auto hold = co_await std::move(locking);
      if (!sessions::mcp_session_visible(*e.call.core, info.id, e.caller.identity, session->handoff.holder)) continue;
      e.items.push_back(session_item(profile, info.id, session->handoff.holder.has_value()));
    }
  }
}

// Runs when either database kind is wanted, as one walk yields both. Only loading the profiles can
// fail; the walk itself reports no errors and leaves out what the caller may not see.
asio::awaitable<std::expected<void, RpcError>> databases(Enumeration& e) {
  auto reading = stored<protocol::database::DatabaseProfile>(e.call, "database_profiles");
  auto profiles = co_await std::move(reading);
  if (!profiles) co_return std::unexpected(std::move(profiles.error()));
  auto access = [](const protocol::database::DatabaseProfile& profile, const Grant& grant, std::string_view token) {
    return service::database::allow_database_profile(profile, grant, token);
  };
  // The walk takes `e` and the profiles by reference, so it has to be awaited while this frame
  // still owns the profiles. The callables are passed by value and live in the walk's own frame.
  auto walking =
      profiles_with_sessions(e, *profiles, "database:", Kind::database_profile, Kind::database_session, access,
                             service::database::check_database_location, database_profile_item, database_session_item);
  co_await std::move(walking);
  co_return std::expected<void, RpcError>{};
}

asio::awaitable<std::expected<void, RpcError>> redis_source(Enumeration& e) {
  auto reading = stored<protocol::redis::RedisProfile>(e.call, "redis_profiles");
  auto profiles = co_await std::move(reading);
  if (!profiles) co_return std::unexpected(std::move(profiles.error()));
  // For Redis the location half of `manage` depends on the SSH host the profile is routed through,
  // so only that id goes into the check.
  auto route = [](const protocol::redis::RedisProfile& profile, const Grant& grant) {
    return mcp_profiles::allow_profile_route(profile.ssh_host_id, grant);
  };
  auto walking = profiles_with_sessions(e, *profiles, "redis:", Kind::redis_profile, Kind::redis_session,
                                        allow_redis_profile, route, redis_profile_item, redis_session_item);
  co_await std::move(walking);
  co_return std::expected<void, RpcError>{};
}

// Lists the transfers started under this grant. It dereferences the grant at once, so it must be
// called only when there is one, as inventory_items does.
asio::awaitable<void> transfers_source(Enumeration& e) {
  const Grant& grant = *e.call.grant();
  // The owned ids are collected before the first suspension, and each transfer is then looked up
  // again by id through the authorization check. One that is refused or cannot be found by then is
  // skipped without failing the listing.
  std::vector<std::string> ids;
  for (const auto& transfer : e.call.core->transfers->all())
    if (transfer->owner && *transfer->owner == grant.id && transfer->info) ids.push_back(transfer->info->snapshot().id);
  for (const auto& id : ids) {
    auto core = e.call.core->shared_from_this();
    auto token = e.call.token;
    auto checking = blocking::run(
        [core, id, grant, token] { return transfers::authorized_transfer(*core, id, grant, grant, token); });
    auto checked = co_await std::move(checking);
    if (!checked) continue;
    const auto& info = *checked;
    std::string name = "File transfer";
    // The item is named after the last part of the destination: "/srv/data/app.tar" gives
    // "app.tar", and a plain "app.tar" is kept whole. A destination ending in a slash leaves an
    // empty last part, and a remote name need not be valid UTF-8, which JSON text requires; both
    // keep the general name.
    if (const auto slash = info.destination.find_last_of('/'); !info.destination.empty()) {
      const std::string_view last = slash == std::string::npos ? std::string_view(info.destination)
                                                               : std::string_view(info.destination).substr(slash + 1);
      if (!last.empty() && text::utf8::valid(last)) name = std::string(last);
    }
    Item item = Item::make(Kind::transfer, info.id, name, info.state);
    tag(item, e.hosts, info.target);
    // Reading is always offered. Cancelling is added while the state is none of the three final
    // ones, and resolving only while a conflict is waiting for an answer.
    item.actions = {"transfer.get", "transfer.detail"};
    if (info.state != "completed" && info.state != "cancelled" && info.state != "failed")
      item.actions.emplace_back("transfer.cancel");
    if (info.progress.pending_conflict) item.actions.emplace_back("transfer.resolve");
    e.items.push_back(std::move(item));
  }
}

// Only when named: the status of each of the grant's batches.
asio::awaitable<std::expected<void, RpcError>> transfer_batches(Enumeration& e) {
  // The grant and token are copied into the closure, so the work does not depend on the lifetime
  // of the call.
  auto listing =
      blocking::database([core = e.call.core->shared_from_this(), grant = *e.call.grant(), token = e.call.token] {
        return mcp_transfers::mcp_batch_inventory(*core, grant, token);
      });
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(failure(listed.error()));
  for (const auto& status : *listed) {
    // An entry without a string id is skipped, since nothing could address it later. The contains
    // test has to come first: indexing a const JSON object with a missing key is undefined in
    // nlohmann.
    if (!status.contains("id") || !status["id"].is_string()) continue;
    // A missing or non-string state becomes an empty string, and such a batch is listed without
    // the cancel action.
    const std::string state =
        status.contains("state") && status["state"].is_string() ? status["state"].get<std::string>() : std::string();
    Item item = Item::make(Kind::transfer_batch, status["id"].get<std::string>(), "File transfer batch", state);
    item.actions = {"transfer.batch.get", "transfer.batch.items"};
    if (state == "running") item.actions.emplace_back("transfer.batch.cancel");
    e.items.push_back(std::move(item));
  }
  co_return std::expected<void, RpcError>{};
}

// Needs a grant, which it dereferences. A profile must be in host scope under its "serial:"
// target; the shell and manage capabilities are then passed on separately, and serial_profile_item
// may still return nothing, in which case the profile is not listed.
asio::awaitable<std::expected<void, RpcError>> serial_profiles(Enumeration& e) {
  auto reading = stored<protocol::serial::SerialProfile>(e.call, "serial_profiles");
  auto profiles = co_await std::move(reading);
  if (!profiles) co_return std::unexpected(std::move(profiles.error()));
  const Grant& grant = *e.call.grant();
  for (const auto& profile : *profiles) {
    if (!permissions::allows_host(grant, "serial:" + profile.id)) continue;
    auto item = serial_profile_item(profile, permissions::has_capability(grant, "serial.shell"),
                                    permissions::has_capability(grant, "serial.manage"));
    if (item) e.items.push_back(std::move(*item));
  }
  co_return std::expected<void, RpcError>{};
}

// Lists live terminals on the targets that console_kind recognises. It serves three kinds in one
// pass, so the filter is tested for each session and not just by the caller.
asio::awaitable<void> consoles(Enumeration& e) {
  const Grant& grant = *e.call.grant();
  for (const auto& session : e.call.core->sessions->all()) {
    const protocol::SessionInfo info = session->snapshot();
    const auto console = console_kind(info.target);
    if (!console || !wanted(e.filter, console->kind) || info.kind != SessionKind::terminal) continue;
    // The permissions are asked directly and not through e.allowed, which for a caller with a
    // grant refuses an "adb:" target for every capability but its four file and tunnel ones.
    if (!permissions::authorize(grant, e.call.token, info.target, console->capability)) continue;
    // Held until the item is built, so that visibility and the handed-off flag agree on the
    // holder, as for profile sessions.
    auto locking = session->handoff.lock.read();
    auto hold = co_await std::move(locking);
    if (!sessions::mcp_session_visible(*e.call.core, info.id, grant.id, session->handoff.holder)) continue;
    e.items.push_back(console_item(console->kind, info, session->handoff.holder.has_value()));
  }
}

// The saved log sources the agent may see, then the log sessions it
// opened. A session whose source is gone is left out rather than failing
// the listing; its watchdog closes it shortly.
asio::awaitable<std::expected<void, RpcError>> log_sources(Enumeration& e) {
  // What the blocking work brings back. A session is paired with its source because the item takes
  // its name, target and group from the source and its id and state from the status.
  struct Found {
    std::vector<core::logs::Source> sources;
    std::vector<std::pair<core::logs::Source, json::Value>> sessions;
  };
  auto core = e.call.core->shared_from_this();
  // Worked out before the closure is made, so that the closure holds plain values and no reference
  // to `e`.
  const bool sources_wanted = wanted(e.filter, Kind::log_source);
  const bool sessions_wanted = wanted(e.filter, Kind::log_session);
  auto finding = blocking::run([core, grant = e.call.grant(), token = e.call.token, sources_wanted,
                                sessions_wanted]() -> std::expected<Found, RpcError> {
    Found found;
    if (sources_wanted) {
      auto sources = core->logs->sources();
      if (!sources) return std::unexpected(std::move(sources.error()));
      for (auto& source : *sources)
        if (logs::log_source_visible(*core, source, grant, token)) found.sources.push_back(std::move(source));
    }
    if (sessions_wanted) {
      // Ownership by the grant only selects the candidates. Each is then authorized again, since a
      // grant may own a session whose target it no longer covers.
      for (const auto& owned : core->logs->owned_sessions(grant->id)) {
        auto session = logs::authorized_log_session(*core, owned->id, grant, token);
        if (!session) continue;
        auto source = core->logs->source((*session)->source_id);
        if (!source) continue;
        found.sessions.emplace_back(std::move(*source), (*session)->status());
      }
    }
    return found;
  });
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(failure(found.error()));
  for (const auto& source : found->sources) {
    Item item = Item::make(Kind::log_source, source.id, source.name, "saved");
    item.target = source.target;
    item.group = source.group;
    item.actions = {"logs.open"};
    e.items.push_back(std::move(item));
  }
  for (const auto& [source, status] : found->sessions) {
    // A status without a string state is shown as "connecting".
    const auto state = status.find("state");
    Item item = Item::make(Kind::log_session, status.value("id", std::string()), source.name,
                           state != status.end() && state->is_string() ? state->get<std::string>() : "connecting");
    item.target = source.target;
    item.group = source.group;
    item.actions = {"logs.get", "logs.read", "logs.reconnect", "logs.close"};
    e.items.push_back(std::move(item));
  }
  co_return std::expected<void, RpcError>{};
}

// Lists the rules whose host the caller may tunnel through, joined with their live state. That
// state is put together from the running tunnels, the unconfirmed listeners and, for Android
// rules, the device side, each read on its own and not as one atomic picture.
asio::awaitable<std::expected<void, RpcError>> forwards(Enumeration& e) {
  auto reading = stored<protocol::ForwardRule>(e.call, "forwards");
  auto rules = co_await std::move(reading);
  if (!rules) co_return std::unexpected(std::move(rules.error()));
  auto& forwarding = *e.call.core->forwarding;
  const auto& grant = e.call.grant();
  // This is false without a grant too, not only when the grant lacks the capability.
  const bool reverse = grant && permissions::has_capability(*grant, "android.reverse");
  for (const auto& rule : *rules) {
    if (!e.allowed(rule.host_id, "tunnels")) continue;
    ForwardLive live;
    {
      // The two locks are taken one after the other and never nested, so no order between them has
      // to be kept. There is no co_await in either block; one added there would hold a mutex
      // across a suspension.
      std::lock_guard guard(forwarding.running_lock);
      // A null entry counts as no tunnel. A tunnel whose connection is missing or unhealthy gives
      // `tunnel` true and `healthy` false.
      if (const auto it = forwarding.running_tunnels.find(rule.id);
          it != forwarding.running_tunnels.end() && it->second) {
        live.tunnel = true;
        const auto& connection = it->second->connection();
        live.healthy = connection && connection->healthy_now();
      }
    }
    {
      std::lock_guard guard(forwarding.unconfirmed_lock);
      live.pending = forwarding.unconfirmed_listeners.contains(rule.id);
    }
    if (forwarding::is_android_forward(rule.kind)) {
      using AdbState = tunnels::android::AndroidTunnelState;
      // The port is filled in only while the device side is listening. A pending cleanup is passed
      // on as unknown, so it is not mistaken for a forward that is simply off.
      const AdbState adb = service::android::android_forward_state(*e.call.core, rule.id);
      if (adb.kind == AdbState::Kind::listening) live.android_port = adb.port;
      live.android_unknown = adb.kind == AdbState::Kind::cleanup_pending;
    }
    e.items.push_back(forward_item(rule, live, e.hosts, e.caller, reverse, e.allowed));
  }
  co_return std::expected<void, RpcError>{};
}

// Reached only when the filter names recordings and the grant holds operation_log.read. Each
// entry's target is still tested, so the capability alone does not show entries for hosts outside
// the grant.
asio::awaitable<std::expected<void, RpcError>> recordings(Enumeration& e) {
  auto core = e.call.core->shared_from_this();
  auto listing = blocking::run([core] { return core->operation_log->list(0, kRecordings); });
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(failure(entries.error()));
  for (const auto& entry : *entries)
    if (e.allowed(entry.target, "operation_log.read")) e.items.push_back(recording_item(entry));
  co_return std::expected<void, RpcError>{};
}

}  // namespace

asio::awaitable<Items> inventory_items(const Call& call, std::optional<Kind> filter) {
  Enumeration e{call, filter, Caller{call.grant().has_value(), call.caller.client_id()}, {}, {}, {}};
  // Core::allowed, with the token compared with the grant once for the
  // whole enumeration rather than hashed again for each of its thousands of
  // tests: the grant stands for the token for the whole request.
  const bool token_matches = call.grant() && permissions::hash_token(call.token) == call.grant()->token_hash;
  // Without a grant everything is allowed and the token comparison plays no part. With a grant
  // whose hash does not match the token, every test fails.
  e.allowed = [&call, token_matches](std::string_view target, std::string_view capability) {
    const auto& grant = call.grant();
    if (!grant) return true;
    // Four capabilities may reach an Android device target through this test. For a target such as
    // "adb:x", "exec" is refused whatever the grant says, while "files.read" goes on to the
    // ordinary scope and capability tests.
    const bool device_passthrough = capability == "tunnels" || capability == "files.read" ||
                                    capability == "files.write" || capability == "tunnels.manage";
    if (target.starts_with("adb:") && !device_passthrough) return false;
    return token_matches && permissions::allows_host(*grant, target) && permissions::has_capability(*grant, capability);
  };
  const auto& grant = call.grant();
  auto reading = stored<HostProfile>(call, "hosts");
  auto hosts = co_await std::move(reading);
  if (!hosts) co_return std::unexpected(std::move(hosts.error()));
  e.hosts = std::move(*hosts);

  // Each step ends the enumeration on its error.
  std::expected<void, RpcError> done;
  if (wanted(filter, Kind::ssh_host)) {
    auto running = ssh_hosts(e);
    if (done = co_await std::move(running); !done) co_return std::unexpected(std::move(done.error()));
  }
  // The local machine is listed only for a caller without a grant.
  if (wanted(filter, Kind::local) && !grant) e.items.push_back(local_item(e.allowed));
  if (wanted(filter, Kind::ssh_session)) {
    auto running = ssh_sessions_source(e);
    if (done = co_await std::move(running); !done) co_return std::unexpected(std::move(done.error()));
  }
  if (wanted(filter, Kind::execution)) executions(e);
  // One walk serves both kinds, so it runs if either is wanted and sorts them out itself.
  if (wanted(filter, Kind::database_profile) || wanted(filter, Kind::database_session)) {
    auto running = databases(e);
    if (done = co_await std::move(running); !done) co_return std::unexpected(std::move(done.error()));
  }
  if (wanted(filter, Kind::redis_profile) || wanted(filter, Kind::redis_session)) {
    auto running = redis_source(e);
    if (done = co_await std::move(running); !done) co_return std::unexpected(std::move(done.error()));
  }
  // The sources from here on that dereference the grant are guarded by it. This one returns
  // nothing to check, because it skips the transfers it cannot show.
  if (grant && wanted(filter, Kind::transfer)) {
    auto running = transfers_source(e);
    co_await std::move(running);
  }
  if (grant && wanted(filter, Kind::android_device)) {
    auto listing = mcp_android::device_items(call);
    auto devices = co_await std::move(listing);
    if (!devices) co_return std::unexpected(std::move(devices.error()));
    std::move(devices->begin(), devices->end(), std::back_inserter(e.items));
  }
  if (grant && wanted(filter, Kind::serial_profile)) {
    auto running = serial_profiles(e);
    if (done = co_await std::move(running); !done) co_return std::unexpected(std::move(done.error()));
  }
  // Runs once if any of the three console kinds is wanted; consoles then drops the sessions of the
  // other kinds.
  if (grant &&
      (!filter || *filter == Kind::local_shell || *filter == Kind::android_shell || *filter == Kind::serial_session)) {
    auto running = consoles(e);
    co_await std::move(running);
  }
  if (grant && wanted(filter, Kind::android_install)) {
    auto jobs = mcp_android::install_items(call);
    std::move(jobs.begin(), jobs.end(), std::back_inserter(e.items));
  }
  if (grant && (wanted(filter, Kind::log_source) || wanted(filter, Kind::log_session))) {
    auto running = log_sources(e);
    if (done = co_await std::move(running); !done) co_return std::unexpected(std::move(done.error()));
  }
  if (wanted(filter, Kind::forward)) {
    auto running = forwards(e);
    if (done = co_await std::move(running); !done) co_return std::unexpected(std::move(done.error()));
  }
  // An empty optional never equals a value, so batches appear only when the request names them.
  // The same holds for recordings below.
  if (filter == Kind::transfer_batch && grant) {
    auto running = transfer_batches(e);
    if (done = co_await std::move(running); !done) co_return std::unexpected(std::move(done.error()));
  }
  if (filter == Kind::operation_recording && grant && permissions::has_capability(*grant, "operation_log.read")) {
    auto running = recordings(e);
    if (done = co_await std::move(running); !done) co_return std::unexpected(std::move(done.error()));
  }
  // A member of a local object is not moved implicitly, so without std::move the whole list would
  // be copied.
  co_return std::move(e.items);
}

namespace {

// Finds one item by enumerating its kind with the caller's rights and comparing ids. An id that
// does not exist and one the caller may not reach therefore give the same not_found.
asio::awaitable<Result> resource(Call call) {
  auto id = service::string(call.params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  const std::string wanted_id(*id);
  const auto& kind_member = dispatch::member(call.params, "kind");
  // A kind that is missing or not a string ends up as nullopt just like an unknown name, and the
  // error below covers them all.
  const auto kind = kind_member.is_string() ? kind_named(kind_member.get_ref<const std::string&>()) : std::nullopt;
  if (!kind) co_return std::unexpected(invalid("Unknown resource kind."));
  // Passing the kind keeps the other sources from running and also makes batches and recordings
  // findable, which are enumerated only when named.
  auto enumerating = inventory_items(call, *kind);
  auto items = co_await std::move(enumerating);
  if (!items) co_return std::unexpected(std::move(items.error()));
  for (const auto& item : *items)
    if (item.id == wanted_id) co_return item.to_json();
  co_return std::unexpected(RpcError("not_found", "Tarno resource is unavailable."));
}

// Handles both registered methods and tells them apart by name. The call is taken by value so that
// this frame owns it while the enumeration refers to it.
asio::awaitable<Result> inventory(Call call) {
  if (call.method == "mcp.resource") {
    auto reading = resource(std::move(call));
    co_return co_await std::move(reading);
  }
  // The request is prepared before anything is enumerated, so one that is refused costs no store
  // reads.
  auto listing = prepare(call.params, call.token);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  auto enumerating = inventory_items(call, listing->request.kind);
  auto items = co_await std::move(enumerating);
  if (!items) co_return std::unexpected(std::move(items.error()));
  // The full list is handed over, as page can only cut out its part once everything is known.
  co_return page(*listing, std::move(*items));
}

}  // namespace

}  // namespace tarno::core::service::mcp_inventory

namespace tarno::core::service::dispatch {

namespace {

// Both names lead to one handler. What a caller with a grant may see is decided during the
// enumeration, not in this table.
constexpr Method kMethods[] = {
    async_method<mcp_inventory::inventory>("mcp.inventory", Access::open),
    async_method<mcp_inventory::inventory>("mcp.resource", Access::open),
};

}  // namespace

// The span refers to a constant array with static storage, so it stays valid for the life of the
// program.
std::span<const Method> mcp_inventory_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
