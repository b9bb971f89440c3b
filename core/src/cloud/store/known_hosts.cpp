// The store's known-hosts calls that change the sync replica with the
// pins: the one-time backfill and settling a host-key conflict.
#include "../../storage/known_hosts_internal.hpp"
#include "../../storage/store_impl.hpp"
#include "items.hpp"
#include "tarno/core/storage/store.hpp"

namespace tarno::core::storage {

namespace {

Error refused(std::string_view message) { return Error(std::string(message)); }

}  // namespace

// Marks the replica as backfilled once, in the same transaction that moves the pins. When the
// replica is signed out, has no support for known hosts, has no sharing view or has no key at
// hand, it returns success with the flag still down, so a later call can do the work.
std::expected<void, Error> Store::backfill_known_hosts(core::cloud::Replica& replica) {
  if (replica.known_hosts_backfilled || replica.remote_signed_out || !replica.known_hosts_supported) return {};
  const auto view = core::cloud::replica_view(replica);
  const known_hosts::ReplicaView* sharing = known_hosts::sharing_replica(&view);
  if (!sharing) return {};
  // The key itself is not used here; what counts is that one can be had.
  if (!active_cloud_key(replica)) return {};
  bool moved = false;
  auto db = impl_->write_db();
  // Raised before the transaction because the lambda stores `replica` itself; raised afterwards,
  // the row would still say that the backfill is due.
  replica.known_hosts_backfilled = true;
  auto done = in_transaction(*db, [&]() -> std::expected<void, Error> {
    auto local = known_hosts::all_local_pins(*db);
    if (!local) return std::unexpected(std::move(local.error()));
    auto shared = known_hosts::scoped_pins(*db, known_hosts::kShared);
    if (!shared) return std::unexpected(std::move(shared.error()));
    known_hosts::PinMap selection = known_hosts::backfill_selection(
        *sharing, known_hosts::shareable_pins(*sharing, *local, *shared), shared->size());
    if (!selection.empty()) {
      if (auto r = known_hosts::move_to_shared(*db, selection); !r) return r;
      moved = true;
    }
    // Stored even when the selection is empty, so that the raised flag reaches the row and the
    // pins are not gone through again.
    return cloud::set(*db, cloud::kReplicaKind, cloud::kReplicaId, replica);
  });
  if (!done) {
    // The object in memory goes back to what it was before the call, which lets the next call try
    // again.
    replica.known_hosts_backfilled = false;
    return done;
  }
  if (moved) impl_->changed(known_hosts::kShared);
  return {};
}

// All edits go to a copy, `next`, which replaces the caller's replica only once the transaction
// has succeeded; a refusal at any step leaves the caller's conflict in place. The given
// fingerprint must equal the cloud's or the device's, so a third key cannot be settled on.
std::expected<void, Error> Store::resolve_known_host(core::cloud::Replica& replica, const core::cloud::Key& key,
                                                     const protocol::sync::Uuid& id, std::string_view fingerprint,
                                                     std::optional<std::int64_t> version) {
  if (!known_hosts::valid_fingerprint(fingerprint))
    return std::unexpected(refused("Verify the host fingerprint before resolving"));
  core::cloud::Replica next = replica;
  auto db = impl_->write_db();
  auto done = in_transaction(*db, [&]() -> std::expected<void, Error> {
    const auto conflict = next.conflicts.find(id);
    // `version` is the remote version the caller decided on. With 7 given, a conflict that now
    // stands at 8, or is gone, is refused; with none given the check is skipped.
    if (version && (conflict == next.conflicts.end() || conflict->second.remote.version != *version))
      return std::unexpected(refused("Review the latest host fingerprints"));
    // Without a conflict the cloud side is the agreed state itself.
    std::optional<core::cloud::Change> remote;
    if (conflict != next.conflicts.end())
      remote = conflict->second.remote;
    else if (const auto base = next.base.find(id); base != next.base.end())
      remote = base->second;
    if (!remote || !remote->value) return std::unexpected(refused("The cloud record no longer exists"));
    auto item = json::read<core::cloud::Item>(*remote->value);
    if (!item || item->kind != cloud::KNOWN_HOSTS_KIND)
      return std::unexpected(refused("The original connection is unavailable"));
    auto cloud_pin = cloud::open_known_host(id, *item, key);
    if (!cloud_pin) return std::unexpected(refused("The original connection is unavailable"));
    auto local_pin = known_hosts::read_pin(*db, known_hosts::kShared, item->local_id);
    if (!local_pin) return std::unexpected(std::move(local_pin.error()));
    if (!*local_pin) return std::unexpected(refused("The local record no longer exists"));
    // Both pins must name one scope, and that scope's id must be the item's local id, because the
    // kept pin is filed under that id below.
    if ((*local_pin)->scope != cloud_pin->scope || (*local_pin)->scope.id() != item->local_id)
      return std::unexpected(refused("The original connection is unavailable"));
    // Ends up with one pin. The cloud side is compared first, so it is the one taken when both
    // carry the verified fingerprint.
    known_hosts::PinMap kept;
    if (cloud_pin->fingerprint == fingerprint)
      kept.emplace(item->local_id, *cloud_pin);
    else if ((*local_pin)->fingerprint == fingerprint)
      kept.emplace(item->local_id, **local_pin);
    else
      return std::unexpected(refused("The verified fingerprint does not match either record"));
    // The shared pin takes the verified key and the device's own pin of the
    // scope goes, so that no verdict still sees the other key.
    if (auto r = known_hosts::move_to_shared(*db, kept); !r) return r;
    next.conflicts.erase(id);
    // The remote change is recorded whichever side won. A device pin that won may then differ from
    // the base, and such a difference is what picks outgoing mutations.
    cloud::mark_cloud_base(next, *remote);
    return cloud::set(*db, cloud::kReplicaKind, cloud::kReplicaId, next);
  });
  if (!done) return done;
  replica = std::move(next);
  impl_->changed(known_hosts::kShared);
  return {};
}

}  // namespace tarno::core::storage
