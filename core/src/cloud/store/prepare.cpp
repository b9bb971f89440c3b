// Incoming changes against the replica's memory, the outgoing batch, and
// the per-category counters.
#include <optional>

#include "items.hpp"
#include "tarno/json/write.hpp"

namespace tarno::core::storage::cloud {

namespace {

using core::cloud::Category;
using core::cloud::PendingConflict;

// The pointer leads into the host's own data, so it holds only while that item lives and its data
// stays unchanged. Null covers other kinds, data that is not an object, and a missing or non-text
// identity_id.
const std::string* identity_of(const Item& host) {
  if (host.kind != "hosts" || !host.data.is_object()) return nullptr;
  const auto it = host.data.find("identity_id");
  if (it == host.data.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Returns a copy. An empty result means there is no local record, which the comparisons below
// treat as a side of its own, like a deletion coming in.
std::optional<Item> local_of(const Items& local, const Uuid& id) {
  const auto it = local.find(id);
  if (it == local.end()) return std::nullopt;
  return it->second;
}

// Both maps are keyed by the same id and cleared together; a category left behind would outlive
// the quarantine it describes.
void clear_quarantine(Replica& replica, const Uuid& id) {
  replica.quarantined.erase(id);
  replica.quarantined_categories.erase(id);
}

// A record is either in conflict or in quarantine, so the conflict goes first. The category comes
// from the change if it yields one, otherwise from the kind of the local item; if neither does,
// the record is quarantined without one. The stored version lets prepare_changes skip older
// changes later.
void quarantine(Replica& replica, const Change& change, const std::optional<Item>& local) {
  replica.conflicts.erase(change.id);
  auto category = replica.record_category(change.id, change.value);
  if (!category && local) category = protocol::sync::for_kind(local->kind);
  if (category) replica.quarantined_categories[change.id] = *category;
  replica.quarantined[change.id] = change.version;
}

// A known-host item whose pin opens and carries no fingerprint.
bool unpinned(const Uuid& id, const std::optional<Item>& item, const Key& key) {
  if (!item || item->kind != KNOWN_HOSTS_KIND) return false;
  // A pin that does not open counts as not unpinned, so such an item goes through the ordinary
  // comparisons.
  auto pin = open_known_host(id, *item, key);
  return pin && !pin->fingerprint;
}

// Replaces an earlier conflict of the same id, so the latest remote change recorded is the one the
// user sees. The base stays where it was.
void record_conflict(Replica& replica, const Change& change) {
  replica.conflicts.insert_or_assign(change.id, PendingConflict{change});
}

// Tells whether this side changed the identity's secret since the base. The host names the
// identity by its local id, which is turned into the record id first.
bool identity_secret_differs(const Replica& replica, const Items& local, const std::string& identity, const Key& key) {
  const Uuid id = core::cloud::item_id("identities", identity);
  const auto mine = local_of(local, id);
  const auto base = old_item(replica, id);
  return !same_secret(id, key, mine ? mine->secret : std::nullopt, base ? base->secret : std::nullopt);
}

// Whether a concurrent change of a credential and of a host that uses it
// must wait for the user.
bool credential_guard(const Replica& replica, const Items& local, const Uuid& id, const Item& base,
                      const Item& incoming, const Key& key) {
  // The incoming change replaces a credential. It must wait if a local host that uses it was
  // pointed at another target since its base, or the new secret would meet a target its sender had
  // not seen. Hosts without a base are passed over.
  if (incoming.kind == "identities" && !same_secret(id, key, base.secret, incoming.secret)) {
    for (const auto& [host_id, host] : local) {
      const auto* named = identity_of(host);
      if (!named || core::cloud::item_id("identities", *named) != id) continue;
      const auto host_base = old_item(replica, host_id);
      if (host_base && changed_target(*host_base, host)) return true;
    }
  }
  if (incoming.kind == "hosts" && changed_target(base, incoming)) {
    // The reverse case: the host's target changes in the cloud while the secret changed here. Both
    // the identity it used before and the one it names now are checked, since the change may swap
    // them.
    for (const auto* named : {identity_of(base), identity_of(incoming)})
      if (named && identity_secret_differs(replica, local, *named, key)) return true;
  }
  return false;
}

}  // namespace

void mark_cloud_base(Replica& replica, const Change& change) {
  // Version 0 stands for no entry, and add_mutation likewise sends 0 when there is no base. A
  // deletion with a version is kept as an entry without a value, so the replica still knows it.
  if (change.version == 0)
    replica.base.erase(change.id);
  else
    replica.base.insert_or_assign(change.id, change);
}

// A deletion or an item that validates lifts an earlier quarantine; anything unreadable or invalid
// enters it. The key is needed because validation goes beyond the JSON shape.
CloudChange read_cloud_change(Replica& replica, const Change& change, const std::optional<Item>& local,
                              const Key& key) {
  if (!change.value) {
    clear_quarantine(replica, change.id);
    return {CloudChange::Outcome::deleted, std::nullopt};
  }
  auto item = json::read<Item>(*change.value);
  if (item && validate_item(change.id, *item, key)) {
    clear_quarantine(replica, change.id);
    return {CloudChange::Outcome::item, std::move(*item)};
  }
  quarantine(replica, change, local);
  return {};
}

// Holds pointers into the given vector, which must outlive the result and must not grow or shrink
// meanwhile.
ChangeRefs refs_of(const std::vector<Change>& changes) {
  ChangeRefs refs;
  refs.reserve(changes.size());
  for (const Change& change : changes) refs.push_back(&change);
  return refs;
}

// The order of the tests decides the outcome, as the first that matches ends the change. The base
// moves here while the item writes are only returned, so both must take effect together: if the
// writes were dropped, the old local item would differ from the new base and pending_changes would
// offer it as a local edit.
std::expected<ItemWrites, Error> prepare_changes(Replica& replica, const Items& local, const ChangeRefs& changes,
                                                 const Key& key) {
  ItemWrites writes;
  // Most changes of a page are written; growing the list write by write
  // moved every item of it again and again.
  writes.reserve(changes.size());
  const Uuid reserved = reserved_id();
  for (const Change* each : changes) {
    const Change& change = *each;
    const Uuid& id = change.id;
    if (id == reserved) continue;
    // A local record held back sets its incoming changes aside.
    if (replica.held_back.contains(id)) continue;
    const auto mine = local_of(local, id);
    if (!replica.allows_change(change, mine)) continue;
    std::optional<Item> base;
    if (const auto it = replica.base.find(id); it != replica.base.end()) {
      // With a base at version 7, a change at 5 is skipped while 7 and 8 go on. Version 0 is
      // exempt from this check.
      if (change.version > 0 && change.version < it->second.version) continue;
      if (it->second.value) {
        auto read = json::read<Item>(*it->second.value);
        if (!read || !validate_item(id, *read, key)) {
          // A base that no longer checks holds back its own record, not
          // every later step.
          quarantine(replica, change, mine);
          continue;
        }
        base = std::move(*read);
      }
    }
    // An equal version is read again, so a record that validates by now can leave quarantine; only
    // older ones are skipped.
    if (const auto q = replica.quarantined.find(id);
        q != replica.quarantined.end() && change.version > 0 && change.version < q->second)
      continue;
    auto read = read_cloud_change(replica, change, mine, key);
    if (read.outcome == CloudChange::Outcome::quarantined) continue;
    std::optional<Item>& incoming = read.item;

    // A new item without a fingerprint is taken over whatever is stored locally, with no conflict
    // raised.
    if (unpinned(id, incoming, key) && !same_item(id, key, incoming, base)) {
      replica.conflicts.erase(id);
      writes.emplace_back(id, std::move(incoming));
      mark_cloud_base(replica, change);
      continue;
    }
    // The local item lost its fingerprint since the base and wins here. Only the base moves, so
    // the local item still differs from it and goes out as a pending change.
    if (unpinned(id, mine, key) && !same_item(id, key, mine, base) && incoming && incoming->kind == KNOWN_HOSTS_KIND) {
      replica.conflicts.erase(id);
      mark_cloud_base(replica, change);
      continue;
    }
    // Both sides arrived at the same state, including both having deleted the record, so an open
    // conflict is settled without a write.
    if (same_item(id, key, mine, incoming)) {
      replica.conflicts.erase(id);
      mark_cloud_base(replica, change);
      continue;
    }
    // The cloud brings nothing new, so only the base entry advances. Local edits stay pending
    // against it.
    if (same_item(id, key, base, incoming)) {
      mark_cloud_base(replica, change);
      continue;
    }
    // An open conflict takes the place of any merge. With its remote at version 4, a change at 6
    // replaces it and one at 3 is ignored; version 0 replaces it regardless.
    if (const auto c = replica.conflicts.find(id); c != replica.conflicts.end()) {
      if (change.version == 0 || change.version >= c->second.remote.version) c->second.remote = change;
      continue;
    }
    // Must run before the two steps that accept changes below. A host untouched here would
    // otherwise be overwritten at once, even though its identity's secret was changed locally.
    if (base && incoming && credential_guard(replica, local, id, *base, *incoming, key)) {
      record_conflict(replica, change);
      continue;
    }
    // Nothing changed locally since the base, so the incoming side is taken as it is. An empty
    // incoming item is written too and stands for a deletion.
    if (same_item(id, key, mine, base)) {
      writes.emplace_back(id, std::move(incoming));
      mark_cloud_base(replica, change);
      continue;
    }
    // A three-way merge needs all three items. A local edit against a remote deletion, or two
    // items created apart without a base, has to wait for the user.
    if (!mine || !base || !incoming) {
      record_conflict(replica, change);
      continue;
    }
    // The base becomes the cloud's change, not the merged item. The local part of the merge
    // therefore still differs from the base and is sent later.
    if (auto merged = core::cloud::merge(*base, *mine, *incoming)) {
      writes.emplace_back(id, std::move(*merged));
      mark_cloud_base(replica, change);
      continue;
    }
    record_conflict(replica, change);
  }
  return writes;
}

// Unlike prepare_changes, this does not compare with the base item: a difference from an existing
// record becomes a conflict instead of being merged or overwritten, apart from the fingerprint
// cases.
ItemWrites prepare_recovery(Replica& replica, const Items& local, const ChangeRefs& changes, const Key& key) {
  std::vector<Uuid> admitted;
  // Conflicts the replica admits are dropped and judged anew from the changes below. The ids are
  // collected first because erasing inside the loop would invalidate its iterator.
  for (const auto& [id, conflict] : replica.conflicts)
    if (replica.allows_change(conflict.remote, local_of(local, id))) admitted.push_back(id);
  for (const auto& id : admitted) replica.conflicts.erase(id);

  ItemWrites writes;
  const Uuid reserved = reserved_id();
  for (const Change* each : changes) {
    const Change& change = *each;
    const Uuid& id = change.id;
    if (id == reserved || replica.held_back.contains(id)) continue;
    const auto mine = local_of(local, id);
    if (!replica.allows_change(change, mine)) continue;
    auto read = read_cloud_change(replica, change, mine, key);
    if (read.outcome == CloudChange::Outcome::quarantined) continue;
    std::optional<Item>& incoming = read.item;
    if (unpinned(id, mine, key) && incoming && incoming->kind == KNOWN_HOSTS_KIND) {
      mark_cloud_base(replica, change);
      continue;
    }
    if (same_item(id, key, mine, incoming)) {
      mark_cloud_base(replica, change);
      continue;
    }
    if (unpinned(id, incoming, key)) {
      writes.emplace_back(id, std::move(incoming));
      mark_cloud_base(replica, change);
      continue;
    }
    // A base entry without a local item also counts, so a record deleted here does not quietly
    // come back. Only ids unknown on both counts are written.
    if (mine || replica.base.contains(id)) {
      record_conflict(replica, change);
      continue;
    }
    writes.emplace_back(id, std::move(incoming));
    mark_cloud_base(replica, change);
  }
  return writes;
}

// Visits in id order until the callback returns false. It changes nothing in the replica, so a
// repeated call with the same input finds the same changes.
void pending_changes(const Replica& replica, const Items& local,
                     const std::function<bool(const Uuid&, Category)>& visit) {
  const auto blocked = [&](const Uuid& id) {
    return replica.conflicts.contains(id) || replica.quarantined.contains(id) || replica.held_back.contains(id);
  };
  // Identities that wait for a host of theirs.
  std::set<Uuid> waiting;
  // An identity and the hosts that use it are held together: if one host is blocked, its identity
  // waits, and the loop below makes a host wait for a blocked identity.
  for (const auto& [id, item] : local)
    if (const auto* named = identity_of(item); named && blocked(id))
      waiting.insert(core::cloud::item_id("identities", *named));

  std::set<Uuid> candidates;
  for (const auto& [id, item] : local) candidates.insert(id);
  // Base ids are added so that records deleted locally, which have no local item left, are found
  // as well.
  for (const auto& [id, change] : replica.base) candidates.insert(id);
  const Uuid reserved = reserved_id();
  for (const Uuid& id : candidates) {
    if (id == reserved || blocked(id)) continue;
    const auto found = local.find(id);
    const Item* mine = found == local.end() ? nullptr : &found->second;
    if (mine) {
      if (const auto* named = identity_of(*mine); named && blocked(core::cloud::item_id("identities", *named)))
        continue;
    }
    if (waiting.contains(id)) continue;
    std::optional<Category> category;
    if (mine) category = protocol::sync::for_kind(mine->kind);
    if (!category) category = replica.record_category(id, std::nullopt);
    if (!category || !replica.syncs_category(*category)) continue;
    const auto base = old_item(replica, id);
    if (base && mine && base->kind == mine->kind && base->local_id == mine->local_id && base->data == mine->data &&
        base->secret == mine->secret)
      continue;
    if (!base && !mine) continue;
    // The base already records a deletion. A local item is offered over it only if its kind is
    // groups.
    if (const auto it = replica.base.find(id);
        it != replica.base.end() && !it->second.value && (!mine || mine->kind != "groups"))
      continue;
    if (!visit(id, *category)) return;
  }
}

namespace {

// Adds the mutation of one pending change to the batch; false once the
// batch is full or the change would take it past its size.
bool add_mutation(const Replica& replica, const Items& local, const Uuid& id, std::vector<Mutation>& batch,
                  std::size_t& bytes) {
  std::optional<json::Value> value;
  std::size_t size = 0;
  if (const auto it = local.find(id); it != local.end()) {
    value = json::to_value(it->second);
    size = json::write(*value).size();
  }
  // Checked before anything is added, so a change that does not fit leaves the batch and its byte
  // count as they were. A deletion has no value and counts as 0 bytes.
  if (bytes + size > kBatchBytes) return false;
  bytes += size;
  const auto base = replica.base.find(id);
  batch.push_back(
      Mutation{Uuid::random(), id, base == replica.base.end() ? 0 : base->second.version, std::move(value)});
  return batch.size() < kBatchMutations;
}

// The counts that do not come from the pending changes.
core::cloud::categories::Progress set_aside_progress(const Replica& replica) {
  core::cloud::categories::Progress progress;
  for (const auto& [id, conflict] : replica.conflicts) {
    const auto category = replica.record_category(id, conflict.remote.value);
    if (category && replica.syncs_category(*category)) ++progress[*category].conflicts;
  }
  for (const auto& [id, version] : replica.quarantined) {
    const auto category = replica.record_category(id, std::nullopt);
    if (category && replica.syncs_category(*category)) ++progress[*category].blocked;
  }
  // A record that is both held back and quarantined was counted above and must not be counted as
  // blocked twice.
  for (const auto& [id, category] : replica.held_back)
    if (!replica.quarantined.contains(id) && replica.syncs_category(category)) ++progress[category].blocked;
  return progress;
}

}  // namespace

std::expected<std::vector<Mutation>, Error> diff(const Replica& replica, const Items& local) {
  std::vector<Mutation> batch;
  std::size_t bytes = 0;
  pending_changes(replica, local,
                  [&](const Uuid& id, Category) { return add_mutation(replica, local, id, batch, bytes); });
  return batch;
}

core::cloud::categories::Progress category_progress(const Replica& replica, const Items& local) {
  auto progress = set_aside_progress(replica);
  pending_changes(replica, local, [&](const Uuid&, Category category) {
    ++progress[category].pending;
    return true;
  });
  return progress;
}

Outgoing outgoing(const Replica& replica, const Items& local) {
  // One pass over the pending changes serves both: each of them reads every
  // base entry back into an item.
  Outgoing out{set_aside_progress(replica), {}};
  std::size_t bytes = 0;
  bool open = true;
  pending_changes(replica, local, [&](const Uuid& id, Category category) {
    ++out.progress[category].pending;
    // Once closed, the batch stays closed, so no smaller change slips in after one that did not
    // fit. The walk goes on because the pending counts must cover everything.
    if (open) open = add_mutation(replica, local, id, out.batch, bytes);
    return true;
  });
  return out;
}

}  // namespace tarno::core::storage::cloud
