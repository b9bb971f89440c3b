#pragma once
// The sync steps that run inside one replica transaction
// (Store::update_replica): the four of an exchange, the first workspace
// merge and conflict resolution; and the counts of a snapshot.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarno/core/cloud/replica.hpp"
#include "tarno/core/storage/store.hpp"

namespace tarno::core::cloud {

// The later change of an id wins; the map points into the list.
std::map<Uuid, const Change*> latest_by_id(const std::vector<Change>& changes);

storage::cloud::Step commit_step(std::vector<Change> changes);
storage::cloud::Step conflict_step(std::optional<Change> current, const Key& key);

struct Pulled {
  std::vector<Change> changes;
  // The vault fetched before the step, with its version.
  std::optional<std::pair<VaultEnvelope, std::int64_t>> vault;
  bool known_hosts = false;
  Uuid generation;
  Uuid epoch;
  std::int64_t cursor = 0;
  bool from_snapshot = false;
  bool stale = false;
};
storage::cloud::Step pull_step(Pulled pulled, const Key& key);

// What the final step found; set by the step.
struct FinalOutcome {
  bool conflicts = false;
  bool blocked = false;
};
storage::cloud::Step final_step(std::shared_ptr<FinalOutcome> outcome);

storage::cloud::Step first_merge_step(std::vector<Change> changes, json::Value params, const Key& key);

// The user's decision on pending conflicts: the local writes it asks for,
// the replica's conflicts and base moved; nothing changes on a refusal.
Result<storage::cloud::ItemWrites> resolve_conflicts(Replica& replica, const storage::cloud::Items& local,
                                                     const std::vector<ConflictSelection>& selections,
                                                     ConflictChoice choice);
storage::cloud::Step resolve_step(std::vector<ConflictSelection> selections, ConflictChoice choice);

// The snapshot's records per kind of the categories it offers.
std::map<std::string, std::uint64_t> cloud_counts(const Snapshot& snapshot);

}  // namespace tarno::core::cloud
