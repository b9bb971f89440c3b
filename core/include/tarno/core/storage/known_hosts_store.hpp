#pragma once
// The known-hosts trust store on the configuration store: pins are records
// of three kinds in `metadata`:
//
//   "known_hosts"        shared pins (synced), keyed by scope id
//   "known_hosts_local"  pins of this device only, keyed by scope id
//   "fingerprints"       legacy per-host fingerprints ("host:port" -> JSON string)
//
// Every function blocks on SQLite; run it on the blocking pool. Writers run
// in one store transaction each, so a failure leaves nothing half written.
// `replica` is the sync replica's view, or null when there is none.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarno/core/storage/known_hosts.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::storage {
class Store;
}

namespace tarno::core::storage::known_hosts {

using protocol::Error;

// ---- Reads ----

std::expected<PinMap, Error> legacy_pins(const Store& store);
std::expected<PinMap, Error> scoped_pins(const Store& store, std::string_view kind);
std::expected<PinMap, Error> all_local_pins(const Store& store);
std::expected<std::optional<Pin>, Error> local_pin(const Store& store, const Scope& scope);

// The current verdict for `scope`.
std::expected<Trust, Error> host_trust(const Store& store, const Scope& scope, const ReplicaView* replica);

// ---- The user's decisions ----

// Trusts `fingerprint` for `scope` on this device, and in the shared pin
// too when one exists and sharing applies to the scope; the verdict after
// the write.
std::expected<Trust, Error> record_host_key(Store& store, const Scope& scope, std::string_view fingerprint,
                                            std::string_view algorithm, const ReplicaView* replica);

// Clears the fingerprint of the shared and the device pin of record `id`
// (a legacy pin becomes a device pin without one); false when no pin of
// that id held a fingerprint.
std::expected<bool, Error> revoke_known_host(Store& store, std::string_view id);

// The pins as the listing shows them, with the sharing offer.
struct Listing {
  PinMap local;   // all_local_pins
  PinMap shared;  // the "known_hosts" pins
  PinMap shareable;
  std::optional<std::string> revision;  // set when pins are shared
  bool sharing = false;
};
std::expected<Listing, Error> known_hosts(const Store& store, const ReplicaView* replica);

// Moves the one shareable pin `id` to the shared kind; false when it is not
// shareable (or pins are not shared).
std::expected<bool, Error> share_known_host(Store& store, std::string_view id, const ReplicaView* replica);

// Moves the shareable pins (those of `ids` when given, all otherwise) when
// `revision` is the digest of the current offer; nullopt when it is not.
// The record ids moved otherwise.
std::expected<std::optional<std::vector<std::string>>, Error> share_known_hosts(
    Store& store, std::string_view revision, const std::optional<std::vector<std::string>>& ids,
    const ReplicaView* replica);

// Moves the backfill selection to the shared kind; how many pins moved.
std::expected<std::size_t, Error> backfill_known_hosts(Store& store, const ReplicaView& replica);

// ---- Bulk moves, each in its own transaction ----

std::expected<void, Error> move_to_shared(Store& store, const PinMap& pins);
std::expected<void, Error> remove_local_pins(Store& store, std::span<const std::pair<std::string, Scope>> pins);
std::expected<void, Error> retain_shared_pins(Store& store, const ReplicaView& replica);
std::expected<void, Error> detach_shared_pins(Store& store, const ReplicaView& replica);

}  // namespace tarno::core::storage::known_hosts
