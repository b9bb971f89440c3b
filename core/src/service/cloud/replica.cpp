// The core's side of a replica transaction, and the preview of the first
// workspace merge.
#include "tarno/core/cloud/replica.hpp"
#include "tarno/core/cloud/steps.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/core/rpc/core.hpp"

namespace tarno::core::service {

// Runs the step through the log catalog, which is given the store update as a callback, and
// announces a configuration change only when there was one.
std::expected<bool, protocol::Error> Core::apply_cloud(core::cloud::Replica& replica, const core::cloud::Key& key,
                                                       const storage::cloud::Step& step) {
  // Has to be read before the update, as it is the only measure of change: 41 before and 42 after
  // publishes the event, 41 both times does not. A failed update returns before the comparison.
  const auto before = store().configuration_revision();
  auto applied = logs->apply_cloud_catalog(store(), [&] { return store().update_replica(replica, key, step); });
  if (!applied) return applied;
  if (store().configuration_revision() != before) events().publish_resource(events::ResourceKind::configuration);
  return applied;
}

// Only reads: it sets what is stored here beside what the snapshot holds and changes neither.
std::expected<json::Value, protocol::Error> Core::cloud_preview(const protocol::sync::Snapshot& snapshot) const {
  auto local = store().cloud_counts(snapshot.extended_sync);
  if (!local) return std::unexpected(std::move(local.error()));
  // Host keys are counted here only if the snapshot has them; the number then also enters the
  // local total below.
  if (snapshot.known_hosts) {
    auto shared = store().synced_fingerprint_count();
    if (!shared) return std::unexpected(std::move(shared.error()));
    (*local)["known_hosts"] = *shared;
  }
  const auto available = core::cloud::categories::available_categories(snapshot);
  auto replica = store().read_replica();
  if (!replica) return std::unexpected(std::move(replica.error()));
  json::Value enabled = json::Value::array();
  json::Value offered = json::Value::array();
  for (auto category : available) {
    offered.push_back(json::to_value(category));
    // An existing replica keeps its own choices. Without one, hosts, groups and credentials start
    // enabled; any other available category is offered but left off.
    const bool on = *replica ? (*replica)->category_enabled(category)
                             : (category == core::cloud::Category::hosts || category == core::cloud::Category::groups ||
                                category == core::cloud::Category::credentials);
    if (on) enabled.push_back(json::to_value(category));
  }
  // The total is the sum over the kinds, so 3 of one and 2 of another give 5.
  std::uint64_t local_count = 0;
  json::Value local_counts = json::Value::object();
  for (const auto& [kind, n] : *local) {
    local_counts[kind] = n;
    local_count += n;
  }
  json::Value remote_counts = json::Value::object();
  for (const auto& [kind, n] : core::cloud::cloud_counts(snapshot)) remote_counts[kind] = n;
  // Counted from the changes themselves, not summed from the counts above. A change without a
  // value is left out: 5 changes of which 2 have none give 3.
  std::uint64_t remote_count = 0;
  for (const auto& change : snapshot.changes)
    if (change.value) ++remote_count;
  // nlohmann's object keeps its keys in ascending order.
  return json::Value{
      {"available_categories", std::move(offered)},        {"enabled_categories", std::move(enabled)},
      {"extended_sync_supported", snapshot.extended_sync}, {"local_count", local_count},
      {"local_counts", std::move(local_counts)},           {"remote_count", remote_count},
      {"remote_counts", std::move(remote_counts)},         {"vault_exists", snapshot.vault_version.has_value()}};
}

}  // namespace tarno::core::service
