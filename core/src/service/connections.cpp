// The core's SSH connections: routes of saved hosts, the pool, the sweep,
// and hosts.test, auth.respond and auth.cancel.
#include "tarno/core/service/connections.hpp"

#include <set>
#include <thread>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/config/ssh_import.hpp"
#include "tarno/core/proxy/connect.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/proxies.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/kernel/keyed_gate.hpp"
#include "tarno/core/cloud/store.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/task_tracker.hpp"

namespace tarno::core::service::connections {

namespace asio = boost::asio;
namespace kh = storage::known_hosts;
using protocol::HostProfile;
using protocol::RpcError;

namespace {

// A pooled connection stays while its last use lies 899 seconds back or less; the first sweep
// after that drops it, provided nobody else holds it.
constexpr std::chrono::seconds kIdleLimit{899};

RpcError host_not_found() { return RpcError::localized("operation_failed", "core.host.not.found.52f25cbe"); }

void publish_connections(Core& core) { core.events().publish_resource(events::ResourceKind::connections); }

// Checks the host key of a live connection against the store as it is now, so a trust decision
// withdrawn after the connect ends its reuse. Reads the store and therefore blocks; `reusable`
// runs it on the database pool.
std::expected<bool, protocol::Error> trusted(const storage::Store& store, const ConnectionPtr& connection) {
  return known_hosts::still_trusted(store, *connection, nullptr);
}

// Every verifier made here shares the one TrustState of the connections, and with it the replica
// hook set in their constructor. The scope says along which route the key is judged, so it must be
// that of the hop being dialled.
std::shared_ptr<ssh::HostKeyVerifier> verifier(Core& core, kh::Scope scope) {
  return std::make_shared<known_hosts::StoreVerifier>(core.store(), state(core)->trust, std::move(scope));
}

// Whether the pooled connection may be handed out again.
asio::awaitable<std::expected<bool, RpcError>> reusable(Core& core, ConnectionPtr connection) {
  // There are three answers: false for a null or dead connection, without a store read; the trust
  // check's own verdict; and an error when that check could not be made. Callers end on the error
  // instead of dialling anew.
  if (!connection || !connection->healthy_now()) co_return false;
  storage::Store* store = &core.store();
  // The job owns a reference to the connection, which therefore outlives the check even if the
  // pool drops it meanwhile. The store is a bare pointer and needs the core to stay alive until
  // the job ends.
  auto job = blocking::database([store, connection] { return trusted(*store, connection); });
  auto checked = co_await std::move(job);
  if (!checked) co_return std::unexpected(failure(checked.error()));
  co_return *checked;
}

// Gives out a second reference, taken under the lock, or null when the key is unknown. The lock is
// gone by the time the caller has the answer, so the entry may have been replaced since, and its
// health and trust are still unchecked.
asio::awaitable<ConnectionPtr> pooled(std::shared_ptr<Connections> state, std::string key) {
  auto guard = co_await state->pool_lock.lock();
  auto it = state->pool.find(key);
  co_return it == state->pool.end() ? nullptr : it->second;
}

// The lock ends with the inner block, before the event goes out. A connection that arrives after
// the stop flag is set is neither stored nor announced.
asio::awaitable<void> put_in_pool(Core& core, std::shared_ptr<Connections> state, ConnectionPtr connection) {
  {
    auto guard = co_await state->pool_lock.lock();
    // Once the pool has been released at stop, a connect that was under
    // way keeps its connection to itself.
    if (core.stopping()) co_return;
    // One connection per host id: a later one takes the place of the earlier, which lives on only
    // as long as others hold it.
    state->pool.insert_or_assign(connection->host_id(), connection);
  }
  publish_connections(core);
}

// A missing member and one of another type both count as absent, so an optional text such as the
// password never fails a request.
std::optional<std::string> text_param(const json::Value& params, std::string_view key) {
  const auto& v = dispatch::member(params, key);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// The common answer of hosts.test and auth.respond, so a client reads the same fields whether or
// not a challenge came in between.
json::Value connected_answer(const ConnectionPtr& c) {
  return json::Value{{"authenticated", true},
                     {"connected", true},
                     {"connection_id", c->id()},
                     {"fingerprint", c->fingerprint()},
                     {"host_id", c->host_id()}};
}

}  // namespace

// Fills the hooks through which the SSH layer reaches the store and the metrics. `weak_from_this`
// gives an empty pointer until a shared_ptr owns the core, so this must not run inside the core's
// own constructor: each hook would then find no core for good.
Connections::Connections(Core& core)
    : shared(std::make_shared<ssh::SharedState>()), trust(std::make_shared<known_hosts::TrustState>()) {
  shared->events = core.shared_events();
  // A connection may outlive the core that made it.
  std::weak_ptr<Core> owner = core.weak_from_this();
  // The core is held for the length of the call only. A missing identity is an empty optional,
  // while a core that is gone or a failed read is an error, so the two cases stay apart.
  shared->identity = [owner](std::string_view id) -> std::expected<std::optional<protocol::Identity>, protocol::Error> {
    auto core = owner.lock();
    if (!core) return std::unexpected(protocol::Error("No configuration store"));
    return core->store().get<protocol::Identity>("identities", id);
  };
  // A sample that comes in after the core has gone is dropped without an error, since a metric
  // must not fail the connection that reports it.
  shared->record_metric = [owner](std::string_view name, std::uint64_t micros) {
    if (auto core = owner.lock()) core->metrics.record(name, micros);
  };
  // Trust decisions see the stored sync replica; one that cannot be read
  // counts as none, so that nothing is shared on its account.
  trust->replica = [owner]() -> std::optional<storage::known_hosts::ReplicaView> {
    auto core = owner.lock();
    if (!core) return std::nullopt;
    auto stored = storage::cloud::read_replica(core->store());
    if (!stored || !*stored) return std::nullopt;
    return cloud::replica_view(**stored);
  };
  // Identity secrets: a synced identity's sealed copy opened under the
  // vault key, else the keychain item named by the identity's id.
  shared->secret = [owner](std::string_view id) -> std::expected<std::string, protocol::Error> {
    auto core = owner.lock();
    if (!core) return std::unexpected(protocol::Error("No configuration store"));
    auto secret = core->store().managed_secret(id);
    if (!secret) return std::unexpected(std::move(secret.error()));
    // The view belongs to `secret`, which ends with this call, so the text is copied out.
    return std::string(secret->view());
  };
}

// Returns a copy of the pointer: a coroutine that keeps it can go on using the pool and its lock
// across waits, even if the core lets go of its own. It may be null, which `release_connections`
// and `connection_metrics` allow for.
std::shared_ptr<Connections> state(Core& core) { return core.connections; }

// The stop flag has to be set before this runs. `put_in_pool` tests it under the same lock, so a
// connect that ends now either lands before the swap and is released here, or sees the flag and
// stays out. Without the flag it could refill the emptied pool.
asio::awaitable<void> release_connections(Core& core) {
  auto connections = state(core);
  if (!connections) co_return;
  // Pending challenges hold live sessions too.
  auto purging = connections->shared->pending_auth.purge(ssh::Clock::now() + ssh::PendingAuthTable::kLifetime);
  co_await std::move(purging);
  std::map<std::string, ConnectionPtr, std::less<>> released;
  {
    auto guard = co_await connections->pool_lock.lock();
    // The swap empties the pool in one step, and the lock is held for no longer than that.
    released.swap(connections->pool);
  }
  // Dropped outside the lock: the last reference ends a driver.
  released.clear();
}

// ---- Routes ----

std::expected<HostProfile, RpcError> host(Core& core, std::string_view id) {
  // The record as stored, with its inherited options not yet merged in. A failed read and an
  // unknown id give different errors. Blocking.
  auto found = core.store().get<HostProfile>("hosts", id);
  if (!found) return std::unexpected(failure(found.error()));
  if (!*found) return std::unexpected(host_not_found());
  return std::move(**found);
}

// Replaces the host's options with the merge of three layers: settings, group and host. The layer
// each value came from is lost, so a second call would take inherited values for the host's own,
// and saving the result would freeze them into the record. Use it once, on a working copy.
std::expected<void, RpcError> resolve_host_options(Core& core, HostProfile& host) {
  auto settings = core.settings();
  if (!settings) return std::unexpected(failure(settings.error()));
  config::OptionLayer global;
  // A key the settings lack enters the layer as null, so the layer holds these three keys in every
  // case. The port is not among them, since this function changes only the option map and leaves
  // `host.port` alone.
  for (const char* key : {"timeout", "keepalive", "keepalive_max"})
    global[key] = settings->is_object() && settings->contains(key) ? (*settings)[key] : json::Value();
  config::OptionLayer group;
  if (!host.group.empty()) {
    auto stored = core.store().get<json::Value>("groups", host.group);
    if (!stored) return std::unexpected(failure(stored.error()));
    // A group without a record is normal, because a host can name a group that has no saved
    // options; the layer then stays empty. Only a failed read stops the connect.
    if (*stored && (*stored)->is_object())
      for (auto& [k, v] : (*stored)->items()) group[k] = v;
  }
  config::OptionLayer own(host.options.begin(), host.options.end());
  const auto effective = config::resolve_config(global, group, own, {});
  host.options.clear();
  for (const auto& [key, value] : effective) host.options[key] = value.value;
  return {};
}

// Walks only the host's own jump list, in order. If A lists B and C, and B itself lists D, the
// route is B, C and D is not added, so jump lists that name each other cannot loop. The host's
// options must be resolved before the call, because the proxy check below looks for a command that
// may come from its group.
std::expected<Route, RpcError> route_for_host(Core& core, const HostProfile& host) {
  Route route;
  // `save_host` refuses a self-jump and an unknown jump too, but hosts.test brings profiles that
  // were never saved, and a jump host may have been deleted since the save.
  for (const auto& id : host.jumps) {
    if (id == host.id)
      return std::unexpected(RpcError::localized("invalid_input", "core.a.host.cannot.be.its.own.cc4ad1e8"));
    auto jump = connections::host(core, id);
    if (!jump) return std::unexpected(std::move(jump.error()));
    if (auto resolved = resolve_host_options(core, *jump); !resolved)
      return std::unexpected(std::move(resolved.error()));
    route.jumps.push_back(std::move(*jump));
  }
  if (host.proxy_id) {
    // A proxy id without a record is an error and not a direct connection: going on without the
    // proxy would take another path than the profile asks for.
    auto proxy = core.store().get<json::Value>("proxies", *host.proxy_id);
    if (!proxy) return std::unexpected(failure(proxy.error()));
    if (!*proxy) return std::unexpected(RpcError::localized("proxy_not_found", "core.proxy.missing"));
    auto commands = [](const HostProfile& h) {
      auto it = h.options.find("proxy_command");
      return it != h.options.end() && it->second.is_string();
    };
    // One proxy command anywhere along the route is enough to refuse the stored proxy, so the
    // jumps are searched as well as the host. This is one reason why each jump's options were
    // resolved above.
    if (commands(host) || std::any_of(route.jumps.begin(), route.jumps.end(), commands))
      return std::unexpected(RpcError::localized("invalid_input", "core.proxy.host_conflict"));
    route.proxy = std::move(**proxy);
  }
  return route;
}

// A host whose record, group or identity waits on a sync conflict is not
// connected until the user has decided. Blocking.
static std::expected<void, RpcError> sync_clear(Core& core, const HostProfile& host) {
  // A failed lookup stops the connect just as a conflict does; not knowing is not taken as clear.
  auto conflict = core.store().cloud_connection_conflict(host);
  if (!conflict) return std::unexpected(RpcError("storage_error", conflict.error().message()));
  if (*conflict) return std::unexpected(RpcError::localized("sync_conflict", "core.sync.conflict.connect"));
  return {};
}

// Reads the target, its jumps and its proxy under the configuration lock, which `save_host` takes
// too, so a save cannot fall between the reads and mix old and new host records. Blocking, and the
// caller must not hold the lock already.
std::expected<ResolvedRoute, RpcError> resolved_route(Core& core, std::string_view host_id) {
  std::lock_guard lock(core.configuration_lock);
  auto target = host(core, host_id);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto clear = sync_clear(core, *target); !clear) return std::unexpected(std::move(clear.error()));
  if (auto resolved = resolve_host_options(core, *target); !resolved)
    return std::unexpected(std::move(resolved.error()));
  auto route = route_for_host(core, *target);
  if (!route) return std::unexpected(std::move(route.error()));
  ResolvedRoute out{std::move(route->jumps), std::move(route->proxy)};
  // The target goes last, which `connect_route` relies on to tell it from the jumps: host A with
  // jumps B and C gives B, C, A.
  out.hosts.push_back(std::move(*target));
  return out;
}

// ---- Connections ----

asio::awaitable<std::expected<ConnectionPtr, RpcError>> connect_route(Core& core, ResolvedRoute route,
                                                                      std::optional<std::string> password, bool reuse) {
  // Dials hop by hop, each through the one before. For B, C, A with a proxy, B goes through the
  // proxy, C through B, and A through C; only A gets the given password. Without `reuse` the pool
  // is neither read nor filled. When a later hop fails, a first hop pooled on the way stays there
  // for the next attempt.
  auto connections = state(core);
  ConnectionPtr previous;
  for (std::size_t i = 0; i < route.hosts.size(); ++i) {
    const HostProfile& hop = route.hosts[i];
    const bool last = i + 1 == route.hosts.size();
    const bool proxied = i == 0 && route.proxy;
    std::optional<std::string> proxy_json;
    std::optional<protocol::proxy::ProxyProfile> proxy_profile;
    if (proxied) {
      auto read = json::read<protocol::proxy::ProxyProfile>(*route.proxy);
      if (!read) co_return std::unexpected(protocol::proxy::invalid());
      proxy_profile = std::move(*read);
      // The marker of the hop's scope: the profile's own compact text.
      proxy_json = json::write(*proxy_profile);
    }
    // The scope covers the way to the hop as well as the hop itself, so it is built from the
    // previous connection before the pool is asked. A pooled connection to the same host along
    // another route has a different scope and is passed over.
    auto scope = kh::Scope::for_host(hop, previous ? known_hosts::scope_of(*previous) : nullptr, proxy_json);
    if (reuse) {
      // A hop that is already connected along this very route is reused
      // (also the jump host whose challenge was answered before).
      auto finding = pooled(connections, hop.id);
      auto candidate = co_await std::move(finding);
      const kh::Scope* held = candidate ? known_hosts::scope_of(*candidate) : nullptr;
      if (held && *held == scope) {
        auto checking = reusable(core, candidate);
        auto usable = co_await std::move(checking);
        if (!usable) co_return std::unexpected(std::move(usable.error()));
        if (*usable) {
          // Renews the last use, so that the sweep counts the idle time from now. The hop then
          // carries the next one; it is in the pool already and needs no new entry.
          candidate->touch();
          previous = std::move(candidate);
          continue;
        }
      }
    }
    ssh::ConnectRequest request;
    request.host = hop;
    request.verifier = verifier(core, std::move(scope));
    request.previous = previous;
    // A password given by the caller belongs to the target. Sending it to a jump host would hand
    // it to the wrong machine.
    if (last) request.secret = password;
    request.shared = connections->shared;
    if (proxied) {
      // Reading the secret can block, so it leaves this thread. The job takes a copy of the
      // profile because the original is moved into the closure below.
      auto reading = blocking::run([profile = *proxy_profile] { return proxies::proxy_secret(profile); });
      auto proxy_password = co_await std::move(reading);
      if (!proxy_password) co_return std::unexpected(failure(proxy_password.error()));
      ssh::ProxyRoute through;
      through.profile_json = *proxy_json;
      // The closure owns the profile and the secret, since it outlives this loop:
      // `open_ssh_session_channel` takes the proxy route from a finished connection to dial a
      // second one.
      through.connect = [profile = std::move(*proxy_profile), secret = std::move(*proxy_password)](std::string address,
                                                                                                   std::uint16_t port) {
        return core::proxy::connect(profile, secret, std::move(address), port);
      };
      request.proxy = std::move(through);
    }
    auto connecting = ssh::connect(std::move(request));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    previous = std::move(*connected);
    // Pooled under the hop's id: the target, and a first hop, whose scope is
    // the one its own direct connection would have.
    const kh::Scope* reached = known_hosts::scope_of(*previous);
    // For B, C, A this pools B, whose scope lists no hops, and A as the target. C is left out:
    // under its bare id it would stand for a connection that was made through B.
    if (reuse && (last || (reached && reached->hops.empty()))) {
      auto pooling = put_in_pool(core, connections, previous);
      co_await std::move(pooling);
    }
  }
  // Reached with null only when the route had no hosts at all.
  if (!previous) co_return std::unexpected(host_not_found());
  co_return previous;
}

// Looks in the pool first and resolves the route only when nothing usable is there; the password
// plays no part when a connection is reused. The gate is held through the whole connect. It covers
// the target alone, so two hosts behind one jump host may both dial that jump, and the later
// connection takes the place in the pool.
asio::awaitable<std::expected<ConnectionPtr, RpcError>> connection(Core& core, std::string host_id,
                                                                   std::optional<std::string> password) {
  auto connections = state(core);
  // One connect per host at a time; those that wait find the new one.
  auto gate = keyed_gate(core.connection_gates(), host_id);
  auto guard = co_await gate->lock();
  auto finding = pooled(connections, host_id);
  auto candidate = co_await std::move(finding);
  if (candidate) {
    auto checking = reusable(core, candidate);
    auto usable = co_await std::move(checking);
    if (!usable) co_return std::unexpected(std::move(usable.error()));
    if (*usable) {
      candidate->touch();
      co_return candidate;
    }
  }
  Core* owner = &core;
  auto job = blocking::database([owner, host_id] { return resolved_route(*owner, host_id); });
  auto route = co_await std::move(job);
  if (!route) co_return std::unexpected(failure(route.error()));
  auto connecting = connect_route(core, std::move(*route), std::move(password), true);
  co_return co_await std::move(connecting);
}

namespace {

// Only the prefix with its colon marks a timeout; other messages pass on unchanged under the
// general code.
RpcError channel_failure(const ssh::SshError& error) {
  if (error.message.starts_with("operation_timeout:")) return ssh::operation_timeout_error();
  return RpcError("operation_failed", error.message);
}

}  // namespace

// Tries the primary connection, then its overflow connection, then a new one. Only a refused
// session channel leads to the next step, as when a server's limit of 10 sessions per connection
// meets the eleventh; other errors end the attempt. The second member of the answer keeps the
// connection that carries the channel, and is null when that is the primary.
asio::awaitable<std::expected<ssh::SessionChannel, RpcError>> open_ssh_session_channel(
    Core& core, std::optional<std::string> password, ConnectionPtr primary) {
  auto opening = primary->operation(primary->channel());
  auto opened = co_await std::move(opening);
  if (opened) co_return ssh::SessionChannel{std::move(*opened), nullptr};
  if (!ssh::session_channel_refused(opened.error())) co_return std::unexpected(channel_failure(opened.error()));

  // Openers of one primary connection queue here, connect included.
  auto guard = co_await primary->overflow_lock.lock();
  if (auto slot = primary->overflow; slot && slot->healthy_now()) {
    auto checking = reusable(core, slot);
    auto usable = co_await std::move(checking);
    if (!usable) co_return std::unexpected(std::move(usable.error()));
    if (*usable) {
      auto trying = slot->operation(slot->channel());
      auto channel = co_await std::move(trying);
      if (channel) co_return ssh::SessionChannel{std::move(*channel), slot};
      if (!ssh::session_channel_refused(channel.error())) co_return std::unexpected(channel_failure(channel.error()));
    }
  }
  // Host, scope, proxy and previous hop all come from the primary and not from the store, so the
  // new connection takes the same route even if the saved host has been edited since.
  ssh::ConnectRequest request;
  request.host = primary->host();
  const kh::Scope* scope = known_hosts::scope_of(*primary);
  if (!scope) co_return std::unexpected(host_not_found());
  request.verifier = verifier(core, *scope);
  request.proxy = primary->proxy();
  request.previous = primary->previous();
  request.secret = std::move(password);
  request.shared = state(core)->shared;
  auto connecting = ssh::connect(std::move(request));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto fresh = std::move(*connected);
  auto trying = fresh->operation(fresh->channel());
  auto channel = co_await std::move(trying);
  if (!channel) co_return std::unexpected(channel_failure(channel.error()));
  // Stored only after it has yielded a channel, so a failed attempt leaves the old slot in place.
  // A full overflow connection that is replaced here lives on through the channels that hold it.
  // The new one hangs on the primary and is not in the pool, so the sweep does not see it.
  primary->overflow = fresh;
  co_return ssh::SessionChannel{std::move(*channel), std::move(fresh)};
}

json::Value connection_metrics(Core& core) {
  auto connections = state(core);
  std::vector<std::pair<std::string, ConnectionPtr>> live;
  if (connections) {
    // The pool's lock is held only for map operations, never across a wait,
    // so a blocking caller gets it after a short retry at most.
    auto guard = connections->pool_lock.try_lock();
    // This is no coroutine and cannot await the lock, so it polls. The guard ends with the block,
    // and the snapshots are taken from the copied list, outside the lock.
    while (!guard) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      guard = connections->pool_lock.try_lock();
    }
    for (const auto& [target, connection] : connections->pool)
      if (connection->healthy_now()) live.emplace_back(target, connection);
  }
  json::Value out = json::Value::array();
  for (const auto& [target, connection] : live)
    out.push_back(json::Value{{"target", target}, {"timings", connection->metrics().snapshot()}});
  return out;
}

// Works on a copy of the pool and checks each entry twice: first without the lock, to pick those
// that are due, then under it, just before the removal.
asio::awaitable<void> maintain_connections(Core& core) {
  auto connections = state(core);
  auto purging = connections->shared->pending_auth.purge();
  co_await std::move(purging);

  std::set<std::string, std::less<>> in_use;
  if (core.sessions) {
    for (const auto& session : core.sessions->all()) {
      const auto info = session->snapshot();
      // A session whose cancel has been requested has not ended yet and may still use its
      // connection.
      if (info.state == protocol::SessionState::running || info.state == protocol::SessionState::cancel_requested)
        in_use.insert(info.target);
    }
  }
  std::vector<std::pair<std::string, ConnectionPtr>> entries;
  {
    auto guard = co_await connections->pool_lock.lock();
    entries.assign(connections->pool.begin(), connections->pool.end());
  }
  const auto now = ssh::Clock::now();
  for (auto& [key, connection] : entries) {
    // Held by the pool and this copy only.
    if (in_use.contains(key) || connection.use_count() > 2) continue;
    // Last used 900 seconds ago is due and 898 is not; a dead connection is due whatever its age.
    // Connections in use were skipped above, dead ones included.
    const bool due = now - connection->last_used() > kIdleLimit || !connection->healthy_now();
    if (!due) continue;
    auto guard = co_await connections->pool_lock.lock();
    auto it = connections->pool.find(key);
    // Since the copy was made the entry may have been removed, replaced by a newer connection or
    // handed out. `pooled` takes its references under this lock, so a count of 2 cannot grow
    // through it between this check and the erase.
    if (it == connections->pool.end() || it->second != connection || connection.use_count() > 2) continue;
    // The copy in `entries` still holds the connection, so its driver ends when the function
    // returns and not while the pool is locked.
    connections->pool.erase(it);
    publish_connections(core);
  }
}

// Follows `resolved_route`, but with the profile as sent, which need not be stored. With `reuse`
// off each hop is dialled afresh: a pooled connection would prove nothing about the profile under
// test, and the tested one does not enter the pool.
asio::awaitable<std::expected<json::Value, RpcError>> test_host(Core& core, HostProfile host,
                                                                std::optional<std::string> password) {
  Core* owner = &core;
  auto job = blocking::database([owner, host = std::move(host)]() mutable -> std::expected<ResolvedRoute, RpcError> {
    std::lock_guard lock(owner->configuration_lock);
    if (auto clear = sync_clear(*owner, host); !clear) return std::unexpected(std::move(clear.error()));
    if (auto resolved = resolve_host_options(*owner, host); !resolved)
      return std::unexpected(std::move(resolved.error()));
    auto route = route_for_host(*owner, host);
    if (!route) return std::unexpected(std::move(route.error()));
    ResolvedRoute out{std::move(route->jumps), std::move(route->proxy)};
    out.hosts.push_back(std::move(host));
    return out;
  });
  auto route = co_await std::move(job);
  if (!route) co_return std::unexpected(failure(route.error()));
  auto connecting = connect_route(core, std::move(*route), std::move(password), false);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return connected_answer(*connected);
}

// All the answers are checked before the challenge is touched, so one that is not a text refuses
// the request and leaves the challenge pending. An empty list passes this check.
asio::awaitable<std::expected<json::Value, RpcError>> respond_ssh_auth(Core& core, json::Value params) {
  auto id = string(params, "challenge_id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  const auto& answers = dispatch::member(params, "responses");
  std::vector<std::string> responses;
  if (!answers.is_array())
    co_return std::unexpected(RpcError::localized("invalid_input", "core.ssh.challenge_answers"));
  for (const auto& answer : answers) {
    if (!answer.is_string())
      co_return std::unexpected(RpcError::localized("invalid_input", "core.ssh.challenge_answers"));
    responses.push_back(answer.get<std::string>());
  }
  auto connections = state(core);
  auto answering =
      ssh::respond(connections->shared, std::string(*id), std::move(responses), text_param(params, "password"));
  auto connected = co_await std::move(answering);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  // Pooled under its own host id, which may be that of a jump host. When the client then repeats
  // its connect, `connect_route` finds that hop by its scope and goes on from there.
  auto pooling = put_in_pool(core, connections, *connected);
  co_await std::move(pooling);
  co_return connected_answer(*connected);
}

// Repeating a cancel does no harm; only a bad `challenge_id` is an error.
asio::awaitable<std::expected<json::Value, RpcError>> cancel_ssh_auth(Core& core, json::Value params) {
  auto id = string(params, "challenge_id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto connections = state(core);
  // True also when nothing was pending under that id.
  auto cancelling = connections->shared->pending_auth.cancel(std::string(*id));
  co_await std::move(cancelling);
  co_return json::Value(true);
}

}  // namespace tarno::core::service::connections

namespace tarno::core::service::dispatch {

namespace {

namespace asio = boost::asio;

// A malformed profile is refused as invalid input before anything is dialled, and a password that
// is not a text counts as none.
asio::awaitable<Result> hosts_test(Call call) {
  auto host = json::read<protocol::HostProfile>(member(call.params, "host"));
  if (!host) co_return std::unexpected(protocol::RpcError("invalid_input", std::move(host.error())));
  std::optional<std::string> password;
  if (const auto& p = member(call.params, "password"); p.is_string()) password = p.get<std::string>();
  auto testing = connections::test_host(*call.core, std::move(*host), std::move(password));
  co_return co_await std::move(testing);
}

// Awaited here instead of handing the inner awaitable back: `call` stays in this frame, and the
// inner coroutine works on a reference to its core.
asio::awaitable<Result> auth_respond(Call call) {
  auto responding = connections::respond_ssh_auth(*call.core, std::move(call.params));
  co_return co_await std::move(responding);
}

asio::awaitable<Result> auth_cancel(Call call) {
  auto cancelling = connections::cancel_ssh_auth(*call.core, std::move(call.params));
  co_return co_await std::move(cancelling);
}

// Of these three only auth.respond can add to the pool, so it alone publishes the connections
// resource.
constexpr Method kMethods[] = {
    async_method<hosts_test>("hosts.test", Access::admin),
    async_method<auth_respond>("auth.respond", Access::admin).publishes(events::ResourceKind::connections, true),
    async_method<auth_cancel>("auth.cancel", Access::admin),
};

}  // namespace

// The span points into a constant array with static lifetime, so it may be kept for as long as the
// program runs.
std::span<const Method> connection_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
