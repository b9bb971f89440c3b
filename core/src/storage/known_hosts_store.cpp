// The known-hosts operations as store calls: each takes a connection of
// the store (a reader, or the writer inside one transaction).
#include "tarno/core/storage/known_hosts_store.hpp"

#include "known_hosts_internal.hpp"
#include "store_impl.hpp"
#include "tarno/core/storage/store.hpp"

namespace tarno::core::storage::known_hosts {

namespace {

// Runs `body` in one writer transaction; a change of shared pins moves the
// configuration revision once it is committed.
template <class F>
auto write(Store& store, bool& shared_changed, F&& body) -> decltype(body(std::declval<sqlite::Connection&>())) {
  auto& impl = store.impl();
  auto db = impl.write_db();
  // `shared_changed` is a reference because most bodies set it while they run; it is read only
  // after the transaction has returned.
  auto result = in_transaction(*db, [&] { return body(*db); });
  // `result` tests for the absence of an error, not the value inside: a body that succeeds with
  // false or an empty list still counts as success.
  if (result && shared_changed) impl.changed(kShared);
  return result;
}

}  // namespace

// The read calls here borrow a reader and pass it to the overload that takes a connection, so the
// lookup rules live in one place.
std::expected<PinMap, Error> legacy_pins(const Store& store) {
  auto db = store.impl().read_db();
  return legacy_pins(*db);
}

std::expected<PinMap, Error> scoped_pins(const Store& store, std::string_view kind) {
  auto db = store.impl().read_db();
  return scoped_pins(*db, kind);
}

std::expected<PinMap, Error> all_local_pins(const Store& store) {
  auto db = store.impl().read_db();
  return all_local_pins(*db);
}

std::expected<std::optional<Pin>, Error> local_pin(const Store& store, const Scope& scope) {
  auto db = store.impl().read_db();
  // The id is derived from the scope here, which keeps the two arguments consistent as the
  // connection overload requires.
  return local_pin(*db, scope, scope.id());
}

std::expected<Trust, Error> host_trust(const Store& store, const Scope& scope, const ReplicaView* replica) {
  auto db = store.impl().read_db();
  return trust(*db, scope, replica);
}

// Pins the key on the device, replacing an earlier or cleared pin, and updates the shared pin
// where there is one. The answer is worked out from the rows just written.
std::expected<Trust, Error> record_host_key(Store& store, const Scope& scope, std::string_view fingerprint,
                                            std::string_view algorithm, const ReplicaView* replica) {
  bool shared_changed = false;
  return write(store, shared_changed, [&](sqlite::Connection& db) -> std::expected<Trust, Error> {
    const std::string id = scope.id();
    const Pin pin{scope, std::string(fingerprint), std::string(algorithm)};
    if (auto r = write_pin(db, kLocal, id, pin); !r) return std::unexpected(std::move(r.error()));
    if (auto r = check_quota(db, kLocal); !r) return std::unexpected(std::move(r.error()));
    const ReplicaView* sharing = sharing_replica(replica);
    // A disputed shared pin is left alone, so recording a key does not settle a dispute: while
    // sharing is on, trust() still answers conflict.
    if (sharing && scope.portable() && !sharing->in_dispute(id)) {
      auto shared = read_pin(db, kShared, id);
      if (!shared) return std::unexpected(std::move(shared.error()));
      // Only an existing shared pin is overwritten; a host new to the shared set stays on the
      // device until it is shared. With shared X and a new key Y, both rows become Y and the
      // result is trusted; updating the device alone would give a conflict.
      if (*shared) {
        if (auto r = write_pin(db, kShared, id, pin); !r) return std::unexpected(std::move(r.error()));
        shared_changed = true;
      }
    }
    return trust(db, scope, replica);
  });
}

// Clears the fingerprint on both sides and keeps the rows, since a deleted row would make the host
// unknown rather than revoked. Returns whether a fingerprint was cleared, so a second call for the
// same id returns false.
std::expected<bool, Error> revoke_known_host(Store& store, std::string_view id) {
  bool shared_changed = false;
  return write(store, shared_changed, [&](sqlite::Connection& db) -> std::expected<bool, Error> {
    bool changed = false;
    auto shared = read_pin(db, kShared, id);
    if (!shared) return std::unexpected(std::move(shared.error()));
    // The shared row is cleared without asking for a replica, so this also works while sharing is
    // off.
    if (*shared && (*shared)->fingerprint) {
      Pin cleared{(*shared)->scope, std::nullopt, std::nullopt};
      if (auto r = write_pin(db, kShared, id, cleared); !r) return std::unexpected(std::move(r.error()));
      shared_changed = changed = true;
    }
    auto device = read_pin(db, kLocal, id);
    if (!device) return std::unexpected(std::move(device.error()));
    // A host known only from a legacy row has no device pin to clear. Its merged legacy pin
    // supplies the scope, and the cleared device pin written below then takes precedence over the
    // legacy row, which stays.
    if (!*device) {
      auto legacy = legacy_pins(db);
      if (!legacy) return std::unexpected(std::move(legacy.error()));
      if (auto it = legacy->find(id); it != legacy->end()) *device = it->second;
    }
    if (*device && (*device)->fingerprint) {
      Pin cleared{(*device)->scope, std::nullopt, std::nullopt};
      if (auto r = write_pin(db, kLocal, id, cleared); !r) return std::unexpected(std::move(r.error()));
      if (auto r = check_quota(db, kLocal); !r) return std::unexpected(std::move(r.error()));
      changed = true;
    }
    return changed;
  });
}

// Lists device and shared pins separately, without merging them. The offer and its revision are
// filled in only while sharing; share_known_hosts() expects that revision back.
std::expected<Listing, Error> known_hosts(const Store& store, const ReplicaView* replica) {
  auto db = store.impl().read_db();
  Listing out;
  auto local = all_local_pins(*db);
  if (!local) return std::unexpected(std::move(local.error()));
  auto shared = scoped_pins(*db, kShared);
  if (!shared) return std::unexpected(std::move(shared.error()));
  out.local = std::move(*local);
  out.shared = std::move(*shared);
  if (const ReplicaView* sharing = sharing_replica(replica)) {
    out.sharing = true;
    out.shareable = shareable_pins(*sharing, out.local, out.shared);
    out.revision = share_revision(sharing->account, sharing->generation, out.shareable);
  }
  return out;
}

// Moves one pin to the shared set. False means that sharing is off or that the id is not on offer,
// not that something failed.
std::expected<bool, Error> share_known_host(Store& store, std::string_view id, const ReplicaView* replica) {
  const ReplicaView* sharing = sharing_replica(replica);
  if (!sharing) return false;
  bool shared_changed = false;
  return write(store, shared_changed, [&](sqlite::Connection& db) -> std::expected<bool, Error> {
    auto local = all_local_pins(db);
    if (!local) return std::unexpected(std::move(local.error()));
    auto shared = scoped_pins(db, kShared);
    if (!shared) return std::unexpected(std::move(shared.error()));
    // The offer is worked out again inside the transaction, so the decision rests on the rows as
    // they are now and not on an earlier listing.
    PinMap offer = shareable_pins(*sharing, *local, *shared);
    auto it = offer.find(id);
    if (it == offer.end()) return false;
    PinMap one;
    one.emplace(it->first, it->second);
    if (auto r = move_to_shared(db, one); !r) return std::unexpected(std::move(r.error()));
    shared_changed = true;
    return true;
  });
}

// An empty optional means sharing is off or the offer has changed, and the caller should list
// again. An empty list means the offer matched but nothing was chosen; otherwise the list names
// the moved ids.
std::expected<std::optional<std::vector<std::string>>, Error> share_known_hosts(
    Store& store, std::string_view revision, const std::optional<std::vector<std::string>>& ids,
    const ReplicaView* replica) {
  using Result = std::optional<std::vector<std::string>>;
  const ReplicaView* sharing = sharing_replica(replica);
  if (!sharing) return Result();
  bool shared_changed = false;
  return write(store, shared_changed, [&](sqlite::Connection& db) -> std::expected<Result, Error> {
    auto local = all_local_pins(db);
    if (!local) return std::unexpected(std::move(local.error()));
    auto shared = scoped_pins(db, kShared);
    if (!shared) return std::unexpected(std::move(shared.error()));
    PinMap offer = shareable_pins(*sharing, *local, *shared);
    // An offer that changed since the caller saw it is never applied.
    if (share_revision(sharing->account, sharing->generation, offer) != revision) return Result();
    PinMap chosen;
    // No list at all takes the whole offer, while an empty list takes nothing. Ids that are not on
    // offer are skipped, and repeated ones count once.
    if (ids) {
      for (const auto& id : *ids)
        if (auto it = offer.find(id); it != offer.end()) chosen.emplace(it->first, it->second);
    } else {
      chosen = std::move(offer);
    }
    std::vector<std::string> moved;
    for (const auto& [id, pin] : chosen) moved.push_back(id);
    // With nothing chosen the shared rows stay as they are, so the revision must not move.
    if (!chosen.empty()) {
      if (auto r = move_to_shared(db, chosen); !r) return std::unexpected(std::move(r.error()));
      shared_changed = true;
    }
    return Result(std::move(moved));
  });
}

// Shares pins without a caller's choice or revision and returns how many were moved. The selection
// is made from the current offer and the number of pins already shared.
std::expected<std::size_t, Error> backfill_known_hosts(Store& store, const ReplicaView& replica) {
  const ReplicaView* sharing = sharing_replica(&replica);
  if (!sharing) return std::size_t{0};
  bool shared_changed = false;
  return write(store, shared_changed, [&](sqlite::Connection& db) -> std::expected<std::size_t, Error> {
    auto local = all_local_pins(db);
    if (!local) return std::unexpected(std::move(local.error()));
    auto shared = scoped_pins(db, kShared);
    if (!shared) return std::unexpected(std::move(shared.error()));
    PinMap selection = backfill_selection(*sharing, shareable_pins(*sharing, *local, *shared), shared->size());
    if (selection.empty()) return std::size_t{0};
    if (auto r = move_to_shared(db, selection); !r) return std::unexpected(std::move(r.error()));
    shared_changed = true;
    return selection.size();
  });
}

std::expected<void, Error> move_to_shared(Store& store, const PinMap& pins) {
  // Set before the body runs, because the connection overload does not report what it did. An
  // empty map writes no shared pin and leaves the revision alone.
  bool shared_changed = !pins.empty();
  return write(store, shared_changed, [&](sqlite::Connection& db) { return move_to_shared(db, pins); });
}

std::expected<void, Error> remove_local_pins(Store& store, std::span<const std::pair<std::string, Scope>> pins) {
  // Only device and legacy rows are deleted, so the configuration revision does not move.
  bool shared_changed = false;
  return write(store, shared_changed, [&](sqlite::Connection& db) { return remove_local_pins(db, pins); });
}

std::expected<void, Error> retain_shared_pins(Store& store, const ReplicaView& replica) {
  // The shared rows are only read here; the copies are written as device pins.
  bool shared_changed = false;
  return write(store, shared_changed, [&](sqlite::Connection& db) { return retain_shared_pins(db, replica); });
}

std::expected<void, Error> detach_shared_pins(Store& store, const ReplicaView& replica) {
  // The body ends by removing the shared kind, so a success counts as a change even if no shared
  // rows were left.
  bool shared_changed = true;
  return write(store, shared_changed, [&](sqlite::Connection& db) { return detach_shared_pins(db, replica); });
}

}  // namespace tarno::core::storage::known_hosts
