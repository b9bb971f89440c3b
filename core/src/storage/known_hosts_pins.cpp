// Reading, merging and moving the stored pins: shared pins, device pins and
// the legacy per-host fingerprints of earlier versions.
#include <set>

#include "known_hosts_internal.hpp"
#include "store_impl.hpp"

namespace tarno::core::storage::known_hosts {

namespace {

Scope direct(Endpoint endpoint) { return Scope{std::move(endpoint), {}, std::nullopt}; }
// A legacy key is built from the endpoint alone, so a scope with hops or a local route has no
// legacy row to look up or delete.
bool is_direct(const Scope& scope) { return scope.hops.empty() && !scope.local_route; }

// A legacy row holds a bare JSON string instead of a Pin object. On success the optional is
// filled; its type only matches the fingerprint field of Pin.
std::expected<std::optional<std::string>, Error> legacy_fingerprint(std::string_view data) {
  auto text = json::read_text<std::string>(data);
  if (!text) return std::unexpected(Error("legacy fingerprint: " + text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Deletes the device pins of `ids` and the legacy rows of the direct scopes
// among them, whatever form their ids were written in.
std::expected<void, Error> delete_device_pins(sqlite::Connection& db,
                                              std::span<const std::pair<std::string, Scope>> pins) {
  // Normalised keys, so several scopes with the same endpoint fold into one entry.
  std::set<std::string> legacy;
  for (const auto& [id, scope] : pins) {
    if (auto r = rows::remove(db, kLocal, id); !r) return r;
    if (is_direct(scope)) legacy.insert(legacy_key(scope.endpoint));
  }
  if (legacy.empty()) return {};
  // One row may spell its endpoint differently from another, so removal by key would miss some.
  // Each stored id is parsed and normalised again before it is compared; one that does not parse
  // stays in place.
  auto ids = rows::ids_of(db, kLegacy);
  if (!ids) return failed(ids);
  for (const auto& id : *ids) {
    auto endpoint = parse_legacy_key(id);
    if (!endpoint || !legacy.contains(legacy_key(*endpoint))) continue;
    if (auto r = rows::remove(db, kLegacy, id); !r) return r;
  }
  return {};
}

}  // namespace

// Folds the legacy rows into one pin per direct scope. Rows whose id does not parse are skipped,
// but an unreadable fingerprint fails the whole call.
std::expected<PinMap, Error> legacy_pins(sqlite::Connection& db) {
  struct Entry {
    std::string row_id;
    Pin pin;
  };
  std::map<std::string, Entry, std::less<>> entries;
  auto listed = rows::of_kind(db, kLegacy);
  if (!listed) return failed(listed);
  for (const auto& [row_id, data] : *listed) {
    const std::string_view id = row_id;
    auto endpoint = parse_legacy_key(id);
    if (!endpoint) continue;
    auto fingerprint = legacy_fingerprint(data);
    if (!fingerprint) return failed(fingerprint);
    const std::string normal = legacy_key(*endpoint);
    Scope scope = direct(std::move(*endpoint));
    std::string scope_id = scope.id();
    auto it = entries.find(scope_id);
    // The result does not depend on row order. Two unnormalised rows with fingerprints X and Y
    // leave the pin without a fingerprint, which trust() reads as revoked; a normalised row with Z
    // then sets it to Z, whether it comes before or after them.
    if (it == entries.end()) {
      entries.emplace(std::move(scope_id),
                      Entry{std::string(id), Pin{std::move(scope), std::move(*fingerprint), std::nullopt}});
    } else if (id == normal) {
      // Recording the normalised id makes later rows in other forms fall into the empty branch
      // below.
      it->second.row_id = std::string(id);
      it->second.pin.fingerprint = std::move(*fingerprint);
    } else if (it->second.row_id == normal) {
      // The row in normalised form speaks for the server.
    } else if (it->second.pin.fingerprint != *fingerprint) {
      it->second.pin.fingerprint.reset();
    }
  }
  PinMap out;
  for (auto& [id, entry] : entries) out.emplace(id, std::move(entry.pin));
  return out;
}

// The map key is computed from the scope stored in the data, not taken from the row id. If two
// rows hold the same scope, the later one wins.
std::expected<PinMap, Error> scoped_pins(sqlite::Connection& db, std::string_view kind) {
  PinMap out;
  auto listed = rows::of_kind(db, kind);
  if (!listed) return failed(listed);
  for (const auto& [id, data] : *listed) {
    auto pin = json::read_text<Pin>(data);
    if (!pin) return std::unexpected(Error(std::string(kind) + " pin: " + pin.error()));
    out.insert_or_assign(pin->scope.id(), std::move(*pin));
  }
  return out;
}

std::expected<PinMap, Error> all_local_pins(sqlite::Connection& db) {
  auto out = legacy_pins(db);
  if (!out) return out;
  auto local = scoped_pins(db, kLocal);
  if (!local) return local;
  // A device pin replaces the legacy one even when its fingerprint is empty; that is how a revoked
  // host stays revoked while its legacy row still exists.
  for (auto& [id, pin] : *local) out->insert_or_assign(id, std::move(pin));
  return out;
}

std::expected<std::optional<Pin>, Error> read_pin(sqlite::Connection& db, std::string_view kind, std::string_view id) {
  auto data = rows::get(db, kind, id);
  if (!data) return failed(data);
  // A missing row is a success with an empty optional, distinct from a stored pin whose
  // fingerprint was cleared.
  if (!*data) return std::optional<Pin>();
  auto pin = json::read_text<Pin>(**data);
  if (!pin) return std::unexpected(Error(std::string(kind) + " pin: " + pin.error()));
  return std::optional<Pin>(std::move(*pin));
}

// Looks for the device pin first, then the normalised legacy row, then a scan of all legacy rows,
// the same precedence as all_local_pins(). `id` must be scope.id(), since the scan's map is keyed
// by it.
std::expected<std::optional<Pin>, Error> local_pin(sqlite::Connection& db, const Scope& scope, std::string_view id) {
  auto found = read_pin(db, kLocal, id);
  if (!found || *found || !is_direct(scope)) return found;
  {
    auto data = rows::get(db, kLegacy, legacy_key(scope.endpoint));
    if (!data) return failed(data);
    if (*data) {
      auto fingerprint = legacy_fingerprint(**data);
      if (!fingerprint) return failed(fingerprint);
      return std::optional<Pin>(Pin{scope, std::move(*fingerprint), std::nullopt});
    }
  }
  // Rows written in a form that is not normalised are found only this way.
  auto legacy = legacy_pins(db);
  if (!legacy) return failed(legacy);
  if (auto it = legacy->find(id); it != legacy->end()) return std::optional<Pin>(std::move(it->second));
  return std::optional<Pin>();
}

std::expected<Trust, Error> trust(sqlite::Connection& db, const Scope& scope, const ReplicaView* replica) {
  const std::string id = scope.id();
  const bool sharing = replica && replica->known_hosts_enabled && scope.portable();
  const bool dispute = sharing && replica->in_dispute(id);
  // Both pins are read before the dispute is answered, so a stored pin that cannot be read is
  // reported as an error and not hidden behind a conflict.
  auto local = local_pin(db, scope, id);
  if (!local) return failed(local);
  std::optional<Pin> shared;
  if (sharing) {
    auto read = read_pin(db, kShared, id);
    if (!read) return failed(read);
    shared = std::move(*read);
  }
  if (dispute) return Trust::conflict();
  if (shared) {
    // A cleared shared pin wins over whatever the device holds. With shared X, a device pin X or
    // none gives trusted, a cleared one revoked_locally, and Y a conflict.
    if (!shared->fingerprint) return Trust::revoked();
    const std::string& f = *shared->fingerprint;
    if (!*local) return Trust::trusted(f);
    if (!(*local)->fingerprint) return Trust::revoked_locally(f);
    if (*(*local)->fingerprint == f) return Trust::trusted(f);
    return Trust::conflict();
  }
  if (!*local) return Trust::unknown();
  if (!(*local)->fingerprint) return Trust::revoked();
  return Trust::trusted(*(*local)->fingerprint);
}

std::expected<void, Error> write_pin(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                     const Pin& pin) {
  return rows::put(db, kind, id, json::write(pin));
}

std::expected<void, Error> move_to_shared(sqlite::Connection& db, const PinMap& pins) {
  std::vector<std::pair<std::string, Scope>> moved;
  for (const auto& [id, pin] : pins) {
    if (auto r = write_pin(db, kShared, id, pin); !r) return r;
    moved.emplace_back(id, pin.scope);
  }
  // The quota is checked before the device copies are deleted. Writes have already happened by
  // then, so the caller must run this inside a transaction.
  if (auto r = check_quota(db, kShared); !r) return r;
  return delete_device_pins(db, moved);
}

std::expected<void, Error> remove_local_pins(sqlite::Connection& db,
                                             std::span<const std::pair<std::string, Scope>> pins) {
  return delete_device_pins(db, pins);
}

// Turns the shared pins into device pins so that they outlast the shared rows. Both maps are read
// up front, so the writes below do not affect later comparisons.
std::expected<void, Error> retain_shared_pins(sqlite::Connection& db, const ReplicaView& replica) {
  auto local = all_local_pins(db);
  if (!local) return failed(local);
  auto shared = scoped_pins(db, kShared);
  if (!shared) return failed(shared);
  auto keep = [&](const std::string& id, const Pin& pin, bool is_shared) -> std::expected<void, Error> {
    const bool dispute = !pin.scope.local_route && pin.scope.portable() && replica.in_dispute(id);
    // An undisputed pin that exists only on the device is already where it belongs.
    if (!is_shared && !dispute) return {};
    Pin copy = pin;
    auto device = local->find(id);
    // A pin whose sides disagree is kept without a fingerprint, so no side is picked silently.
    // Shared X with no device pin is copied as X; shared X with device Y becomes a cleared pin,
    // which trust() then reports as revoked.
    const bool clear = dispute || (is_shared && !pin.fingerprint) ||
                       (device != local->end() && !device->second.fingerprint) ||
                       (device != local->end() && device->second.fingerprint != pin.fingerprint);
    if (clear) {
      copy.fingerprint.reset();
      copy.algorithm.reset();
    }
    return write_pin(db, kLocal, id, copy);
  };
  for (const auto& [id, pin] : *shared)
    if (auto r = keep(id, pin, true); !r) return r;
  for (const auto& [id, pin] : *local) {
    // The first loop has already settled these ids, comparing them with the device pin.
    if (shared->contains(id)) continue;
    if (auto r = keep(id, pin, false); !r) return r;
  }
  return check_quota(db, kLocal);
}

std::expected<void, Error> detach_shared_pins(sqlite::Connection& db, const ReplicaView& replica) {
  if (replica.known_hosts_enabled) {
    // Must come before the removal below, as it reads the shared rows. When known hosts are not
    // enabled, the shared rows go without a device copy.
    if (auto r = retain_shared_pins(db, replica); !r) return r;
  }
  return rows::remove_kind(db, kShared);
}

}  // namespace tarno::core::storage::known_hosts
