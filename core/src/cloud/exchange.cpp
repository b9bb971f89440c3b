/*
 * Prunes the changes a replica still has to send and settles credential conflicts whose two sides
 * turn out to be the same. The drop functions each remove pending mutations by one test and leave
 * the rest in order. needs_credential_recheck is a cheap test that needs no key; recheck_step then
 * does the comparison with the key and clears both the conflict and its pending mutation.
 */
#include "tarno/core/cloud/exchange.hpp"

#include <algorithm>

#include "store/items.hpp"

namespace tarno::core::cloud {

namespace scloud = storage::cloud;

namespace {

template <class Drop>
void drop_if(Replica& replica, Drop drop) {
  std::erase_if(replica.pending, drop);
}

// The type checks come first, so a missing value or a non-string kind is simply no match.
bool kind_is(const std::optional<json::Value>& value, std::string_view kind) {
  if (!value || !value->is_object()) return false;
  const auto it = value->find("kind");
  return it != value->end() && it->is_string() && it->get<std::string>() == kind;
}

}  // namespace

// Only hosts and groups stay; a mutation whose category cannot be determined is dropped as well.
void keep_directory_mutations(Replica& replica) {
  drop_if(replica, [&replica](const Mutation& m) {
    const auto category = replica.record_category(m.id, m.value);
    return !category || (*category != Category::hosts && *category != Category::groups);
  });
}

void drop_extended_mutations(Replica& replica) {
  drop_if(replica, [&replica](const Mutation& m) { return is_extended_mutation(m, replica); });
}

// Judges by the mutation's own value, so one that carries no value stays pending.
void drop_known_host_mutations(Replica& replica) {
  drop_if(replica, [](const Mutation& m) { return kind_is(m.value, "known_hosts"); });
}

void drop_settled_mutations(Replica& replica, const std::set<Uuid>& settled) {
  drop_if(replica, [&settled](const Mutation& m) { return settled.contains(m.id); });
}

// A missing credentials override counts as enabled; only an explicit false stops the recheck here.
bool needs_credential_recheck(const Replica& replica) {
  if (const auto it = replica.overrides.find(Category::credentials); it != replica.overrides.end() && !it->second)
    return false;
  if (replica.vault_locked || replica.reset_to || replica.conflicts.empty()) return false;
  return std::any_of(replica.conflicts.begin(), replica.conflicts.end(),
                     [](const auto& entry) { return kind_is(entry.second.remote.value, "identities"); });
}

// The step holds its own copy of the key because it runs after this function has returned. It
// edits the replica in place and asks for no item writes.
scloud::Step recheck_step(const Key& key) {
  return [key](Replica& replica, const scloud::Items& local) -> std::expected<scloud::ItemWrites, storage::Error> {
    std::set<Uuid> settled;
    // Ids are collected first, since extracting a conflict inside this loop would invalidate its
    // iterator.
    for (const auto& [id, conflict] : replica.conflicts) {
      const auto mine = local.find(id);
      if (mine == local.end() || mine->second.kind != "identities" || !mine->second.secret) continue;
      if (!conflict.remote.value) continue;
      auto remote = json::read<Item>(*conflict.remote.value);
      if (!remote) continue;
      if (!scloud::same_item(id, key, mine->second, *remote)) continue;
      if (!scloud::validate_item(id, *remote, key)) continue;
      settled.insert(id);
    }
    for (const auto& id : settled) {
      // The extracted node keeps the remote record alive after the conflict has left the map.
      auto node = replica.conflicts.extract(id);
      scloud::mark_cloud_base(replica, node.mapped().remote);
    }
    drop_settled_mutations(replica, settled);
    return scloud::ItemWrites{};
  };
}

}  // namespace tarno::core::cloud
