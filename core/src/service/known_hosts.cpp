// trust.*: the user's decisions on host keys, over the known-hosts store
// and the pending decisions that connects raised.
#include "tarno/core/service/known_hosts.hpp"

#include "rpc/dispatch.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/cloud/store.hpp"
#include "tarno/core/storage/known_hosts_store.hpp"
#include "tarno/json/json.hpp"

namespace tarno::core::service::known_hosts {

namespace kh = storage::known_hosts;
using protocol::RpcError;
using Result = std::expected<json::Value, RpcError>;

namespace {

// The stored sync replica's view, read afresh for each call; none when
// this Mac has no replica.
std::expected<std::optional<kh::ReplicaView>, protocol::Error> replica(Core& core) {
  auto stored = storage::cloud::read_replica(core.store());
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<kh::ReplicaView>{};
  return std::optional<kh::ReplicaView>(cloud::replica_view(**stored));
}

const kh::ReplicaView* view(const std::optional<kh::ReplicaView>& replica) { return replica ? &*replica : nullptr; }

json::Value endpoint_value(const kh::Endpoint& e) { return json::Value{{"address", e.address}, {"port", e.port}}; }

json::Value entry(const std::string& id, const kh::Pin& pin, bool shared, bool local, bool shareable) {
  json::Value hops = json::Value::array();
  for (const auto& hop : pin.scope.hops) hops.push_back(endpoint_value(hop));
  return json::Value{{"id", id},
                     {"endpoint", endpoint_value(pin.scope.endpoint)},
                     {"hops", std::move(hops)},
                     {"local_route", pin.scope.local_route.has_value()},
                     {"fingerprint", pin.fingerprint ? json::Value(*pin.fingerprint) : json::Value()},
                     {"algorithm", pin.algorithm ? json::Value(*pin.algorithm) : json::Value()},
                     {"shared", shared},
                     {"local", local},
                     {"shareable", shareable}};
}

Result list(Core& core, const json::Value& params) {
  auto stored = replica(core);
  if (!stored) return std::unexpected(failure(stored.error()));
  auto listing = kh::known_hosts(core.store(), view(*stored));
  if (!listing) return std::unexpected(failure(listing.error()));
  // One entry per record id: the shared pin where there is one, else the
  // device's.
  std::map<std::string, json::Value> entries;
  for (const auto& [id, pin] : listing->local)
    entries[id] = entry(id, pin, false, true, listing->shareable.contains(id));
  for (const auto& [id, pin] : listing->shared) entries[id] = entry(id, pin, true, listing->local.contains(id), false);
  const std::uint64_t offset = dispatch::unsigned_param(params, "offset").value_or(0);
  json::Value page = json::Value::array();
  std::uint64_t index = 0;
  for (auto& [id, value] : entries) {
    if (index++ < offset) continue;
    if (page.size() >= kListPage) break;
    page.push_back(std::move(value));
  }
  const std::uint64_t next = offset + page.size();
  json::Value shareable = json::Value::array();
  for (const auto& [id, pin] : listing->shareable) shareable.push_back(id);
  return json::Value{{"entries", std::move(page)},
                     {"next_offset", next < entries.size() ? json::Value(next) : json::Value()},
                     {"revision", listing->revision ? json::Value(*listing->revision) : json::Value()},
                     {"shareable", std::move(shareable)},
                     {"sync_enabled", listing->sharing}};
}

Result accept(Core& core, const json::Value& params) {
  auto trust_id = string(params, "trust_id");
  if (!trust_id) return std::unexpected(std::move(trust_id.error()));
  auto fingerprint = string(params, "fingerprint");
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  auto state = connections::state(core);
  auto& pending = state->trust->pending;
  auto decision = pending.find(*trust_id);
  // Only the very key the server showed is pinned, and only when the
  // caller confirmed that one.
  if (!decision || decision->fingerprint != *fingerprint) return std::unexpected(stale());
  auto stored = replica(core);
  if (!stored) return std::unexpected(failure(stored.error()));
  auto recorded =
      kh::record_host_key(core.store(), decision->scope, decision->fingerprint, decision->algorithm, view(*stored));
  if (!recorded) return std::unexpected(failure(recorded.error()));
  if (!recorded->is_trusted(*fingerprint)) return std::unexpected(stale());
  pending.remove_scope(decision->scope);
  return json::Value{{"fingerprint", decision->fingerprint}, {"id", decision->scope.id()}, {"trusted", true}};
}

Result share(Core& core, const json::Value& params) {
  auto id = string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto stored = replica(core);
  if (!stored) return std::unexpected(failure(stored.error()));
  auto shared = kh::share_known_host(core.store(), *id, view(*stored));
  if (!shared) return std::unexpected(failure(shared.error()));
  if (!*shared) return std::unexpected(stale());
  connections::state(core)->trust->pending.remove_scope_ids({std::string(*id)});
  return json::Value{{"shared", json::Value::array({std::string(*id)})}};
}

Result share_many(Core& core, const json::Value& params) {
  auto revision = string(params, "revision");
  if (!revision) return std::unexpected(std::move(revision.error()));
  std::optional<std::vector<std::string>> ids;
  if (const auto& given = dispatch::member(params, "ids"); given.is_array()) {
    ids.emplace();
    for (const auto& id : given)
      if (id.is_string()) ids->push_back(id.get<std::string>());
  }
  auto stored = replica(core);
  if (!stored) return std::unexpected(failure(stored.error()));
  auto moved = kh::share_known_hosts(core.store(), *revision, ids, view(*stored));
  if (!moved) return std::unexpected(failure(moved.error()));
  if (!*moved) return std::unexpected(stale());
  connections::state(core)->trust->pending.remove_scope_ids(**moved);
  json::Value out = json::Value::array();
  for (const auto& id : **moved) out.push_back(id);
  return json::Value{{"shared", std::move(out)}};
}

Result revoke(Core& core, const json::Value& params) {
  auto id = string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto revoked = kh::revoke_known_host(core.store(), *id);
  if (!revoked) return std::unexpected(failure(revoked.error()));
  if (!*revoked) return std::unexpected(stale());
  connections::state(core)->trust->pending.remove_scope_ids({std::string(*id)});
  return json::Value{{"revoked", std::string(*id)}};
}

}  // namespace

RpcError stale() { return RpcError::localized("trust_stale", "core.trust.stale"); }

}  // namespace tarno::core::service::known_hosts

namespace tarno::core::service::dispatch {

namespace {

using namespace known_hosts;

Result unknown_trust(const Call&, const json::Value&) {
  return std::unexpected(protocol::RpcError("method_not_found", "Unknown Known Hosts operation"));
}

// Pins follow the cloud; clients learn of them through their own listing.
constexpr Method kMethods[] = {
    sync_method<of_core<list>>("trust.list", Access::admin, Runs::database),
    sync_method<of_core<accept>>("trust.accept", Access::admin, Runs::database).wakes(),
    sync_method<of_core<share>>("trust.share", Access::admin, Runs::database).wakes(),
    sync_method<of_core<share_many>>("trust.share_many", Access::admin, Runs::database).wakes(),
    sync_method<of_core<revoke>>("trust.revoke", Access::admin, Runs::database).wakes(),
    prefix_method<unknown_trust>("trust.", Access::admin, Runs::database),
};

}  // namespace

std::span<const Method> known_hosts_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
