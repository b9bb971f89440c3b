// The steps of the exchange and of the sync commands inside the replica
// transaction, and conflict resolution.
#include "tarno/core/cloud/steps.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "store/items.hpp"

namespace tarno::core::cloud {

namespace scloud = storage::cloud;
using scloud::Items;
using scloud::ItemWrites;

namespace {

std::expected<ItemWrites, storage::Error> failed(std::string message) {
  return std::unexpected(storage::Error(std::move(message)));
}

}  // namespace

// Later changes of the same id replace earlier ones, so the order of the vector decides. The
// pointers refer into changes, which must outlive the map and not grow meanwhile.
std::map<Uuid, const Change*> latest_by_id(const std::vector<Change>& changes) {
  std::map<Uuid, const Change*> out;
  for (const Change& change : changes) out.insert_or_assign(change.id, &change);
  return out;
}

// Records the sent changes as the new base and drops the pending batch they came from. A deletion
// is stored too, as a change without a value, and local items are not written.
scloud::Step commit_step(std::vector<Change> changes) {
  return [changes = std::move(changes)](Replica& replica, const Items&) -> std::expected<ItemWrites, storage::Error> {
    for (const auto& change : changes) replica.base.insert_or_assign(change.id, change);
    replica.pending.clear();
    return ItemWrites{};
  };
}

// Gives up the pending batch and merges the one current cloud change, if there is one, as a pull
// would. Without it the merge still runs, on an empty list.
scloud::Step conflict_step(std::optional<Change> current, const Key& key) {
  return [current = std::move(current), key](Replica& replica,
                                             const Items& local) -> std::expected<ItemWrites, storage::Error> {
    replica.pending.clear();
    std::vector<Change> changes;
    if (current) changes.push_back(*current);
    return scloud::prepare_changes(replica, local, changes, key);
  };
}

// Turns a pull into one merge: it first works out what a snapshot leaves out, then moves the
// replica to the pulled state, then hands the ordered changes to the merge. The replica fields are
// set before the merge because it is given that same replica.
scloud::Step pull_step(Pulled pulled, const Key& key) {
  return [pulled = std::move(pulled), key](Replica& replica,
                                           const Items& local) -> std::expected<ItemWrites, storage::Error> {
    // The pulled changes stay where they are: the step hands them on by
    // reference, the latest of each id in id order.
    std::vector<Change> removed;
    if (pulled.from_snapshot) {
      std::set<Uuid> incoming;
      for (const auto& change : pulled.changes) incoming.insert(change.id);
      std::set<Uuid> known;
      for (const auto& [id, change] : replica.base) known.insert(id);
      for (const auto& [id, version] : replica.quarantined) known.insert(id);
      // A snapshot has no entries for deleted records, so absence stands for deletion. With A and
      // B in the base, C in quarantine and a snapshot of A and C, only B gets a removal, made with
      // version 0 and no value.
      for (const auto& id : known) {
        const auto category = replica.record_category(id, std::nullopt);
        // A record of a category that is not synced is left alone even though the snapshot lacks
        // it. A record whose category cannot be told is still treated as removed.
        if (category && !replica.syncs_category(*category)) continue;
        if (incoming.contains(id)) continue;
        removed.push_back(Change{id, 0, std::nullopt});
      }
    }
    if (pulled.stale) replica.pending.clear();
    // A pull without a vault keeps the one already held, together with its version.
    if (pulled.vault) {
      replica.vault = pulled.vault->first;
      replica.vault_version = pulled.vault->second;
    }
    replica.known_hosts_supported = pulled.known_hosts;
    replica.generation = pulled.generation;
    replica.cursor = pulled.cursor;
    replica.epoch = pulled.epoch;
    auto latest = latest_by_id(pulled.changes);
    // These ids are absent from the pulled changes, so no pulled change is replaced here. The map
    // points into removed, which must not grow from here on, since growing could move its
    // elements.
    for (const Change& change : removed) latest.insert_or_assign(change.id, &change);
    scloud::ChangeRefs ordered;
    ordered.reserve(latest.size());
    for (const auto& [id, change] : latest) ordered.push_back(change);
    if (pulled.stale) return scloud::prepare_recovery(replica, local, ordered, key);
    return scloud::prepare_changes(replica, local, ordered, key);
  };
}

// Reports conflicts and blocked records through the shared outcome, moves the success marks and
// stores the next batch as pending. The outcome flags are only ever switched on here, so the
// caller must start from a fresh one.
scloud::Step final_step(std::shared_ptr<FinalOutcome> outcome) {
  return [outcome = std::move(outcome)](Replica& replica,
                                        const Items& local) -> std::expected<ItemWrites, storage::Error> {
    // The outgoing batch is taken before the success marks move, which it
    // does not depend on.
    auto out = scloud::outgoing(replica, local);
    const auto& progress = out.progress;
    bool pending = false;
    for (const auto& [category, counts] : progress) {
      outcome->conflicts = outcome->conflicts || counts.conflicts > 0;
      outcome->blocked = outcome->blocked || counts.blocked > 0;
      pending = pending || counts.pending > 0;
    }
    // Progress is counted by category, so a quarantined record without a category has to be looked
    // for separately to count as blocked.
    if (!outcome->blocked)
      for (const auto& [id, version] : replica.quarantined)
        if (!replica.record_category(id, std::nullopt)) outcome->blocked = true;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which would become a huge number as an
    // unsigned value. The success marks then stay where they are.
    if (since.count() >= 0) {
      const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
      replica.record_category_success(now, progress);
      // The overall mark moves only when no category has anything pending, in conflict or blocked,
      // while the marks by category are handled on their own above.
      if (!pending && !outcome->conflicts && !outcome->blocked) replica.last_sync = now;
    }
    replica.pending = std::move(out.batch);
    return ItemWrites{};
  };
}

scloud::Step first_merge_step(std::vector<Change> changes, json::Value params, const Key& key) {
  return [changes = std::move(changes), params = std::move(params), key](
             Replica& replica, const Items& local) -> std::expected<ItemWrites, storage::Error> {
    // An empty store merges without asking. Otherwise confirm_merge must be the boolean true; a
    // missing member, the number 1 or the string "true" is refused, and the replica is still
    // unchanged at that point.
    if (!local.empty()) {
      const auto it = params.is_object() ? params.find("confirm_merge") : params.end();
      if (!params.is_object() || it == params.end() || !it->is_boolean() || !it->get<bool>())
        return failed("Confirm the first workspace merge");
    }
    return scloud::prepare_changes(replica, local, changes, key);
  };
}

// Checks all selections before it changes the replica, so an error on the last one leaves every
// conflict in place. The returned writes are the local side of the choice, and stay empty when the
// local records are kept.
Result<ItemWrites> resolve_conflicts(Replica& replica, const Items& local,
                                     const std::vector<ConflictSelection>& selections, ConflictChoice choice) {
  ItemWrites writes;
  std::set<Uuid> seen;
  for (const auto& selection : selections) {
    if (!seen.insert(selection.id).second) return std::unexpected("Duplicate conflict selection");
    const auto conflict = replica.conflicts.find(selection.id);
    if (conflict == replica.conflicts.end()) return std::unexpected("Conflict no longer exists");
    const Change& remote = conflict->second.remote;
    std::optional<Item> mine;
    if (const auto it = local.find(selection.id); it != local.end()) mine = it->second;
    if (!replica.allows_change(remote, mine))
      return std::unexpected("Enable this sync category before resolving its conflicts");
    // A selection without a version skips this check and applies to whichever remote version is
    // stored now.
    if (selection.version && *selection.version != remote.version)
      return std::unexpected("The conflict changed. Review the latest versions.");
    const auto kind_is_known_hosts = [](const std::optional<json::Value>& value) {
      return value && value->is_object() && value->contains("kind") && (*value)["kind"] == "known_hosts";
    };
    const auto base = replica.base.find(selection.id);
    // The remote value is missing when the cloud deleted the record, and the local item may be
    // gone as well, so the base is asked too before the record is taken for another kind.
    if (kind_is_known_hosts(remote.value) || (mine && mine->kind == "known_hosts") ||
        (base != replica.base.end() && kind_is_known_hosts(base->second.value)))
      return std::unexpected("Review host fingerprints in Known Hosts");
    if (choice == ConflictChoice::remote) {
      if (!remote.value) {
        // A write without an item deletes the local record.
        writes.emplace_back(selection.id, std::nullopt);
      } else {
        auto item = json::read<Item>(*remote.value);
        if (!item) return std::unexpected(std::move(item.error()));
        writes.emplace_back(selection.id, std::move(*item));
      }
    } else if (!remote.value && !(mine && (mine->kind == "groups" || remote.version == 0))) {
      // Keeping a local record against a cloud deletion is allowed only if it exists and is a
      // group or the deletion has version 0, the version pull_step gives to records missing from a
      // snapshot.
      return std::unexpected(
          "A deleted cloud record can only be accepted here; duplicate the local record to keep a copy");
    }
  }
  // Each id was found in the first loop and occurs once in the set, so extract gives a filled
  // node. The remote change becomes the base for both choices; a kept local record is from then on
  // compared with that version.
  for (const auto& id : seen) {
    auto node = replica.conflicts.extract(id);
    scloud::mark_cloud_base(replica, node.mapped().remote);
  }
  return writes;
}

scloud::Step resolve_step(std::vector<ConflictSelection> selections, ConflictChoice choice) {
  return [selections = std::move(selections), choice](Replica& replica,
                                                      const Items& local) -> std::expected<ItemWrites, storage::Error> {
    auto writes = resolve_conflicts(replica, local, selections, choice);
    if (!writes) return failed(std::move(writes.error()));
    return std::move(*writes);
  };
}

// Counts the live records of each kind in the available categories. Deletions have no value and
// are skipped, as are values without a string kind.
std::map<std::string, std::uint64_t> cloud_counts(const Snapshot& snapshot) {
  std::map<std::string, std::uint64_t> counts;
  for (Category category : categories::available_categories(snapshot)) {
    std::vector<std::string_view> kinds;
    switch (category) {
      case Category::hosts:
        kinds = {"hosts"};
        break;
      case Category::groups:
        kinds = {"groups"};
        break;
      case Category::credentials:
        kinds = {"identities"};
        break;
      case Category::host_fingerprints:
        kinds = {"known_hosts"};
        break;
      case Category::databases:
        kinds = {"database_profiles", "redis_profiles"};
        break;
      case Category::remote_logs:
        kinds = {"remote_log_sources"};
        break;
    }
    for (std::string_view kind : kinds) {
      std::uint64_t n = 0;
      for (const auto& change : snapshot.changes)
        if (change.value && change.value->is_object() && change.value->contains("kind") &&
            (*change.value)["kind"].is_string() && (*change.value)["kind"].get<std::string>() == kind)
          ++n;
      // The entry is written even for zero, so a snapshot with three database profiles and no
      // Redis profiles gives 3 and 0 rather than leaving out the second.
      counts[std::string(kind)] = n;
    }
  }
  return counts;
}

}  // namespace tarno::core::cloud
