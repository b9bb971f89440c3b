#pragma once
// The known-hosts operations on an open store connection. Read operations
// take any connection; writing ones run inside the caller's transaction,
// which the caller commits or rolls back.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sqlite.hpp"
#include "tarno/core/storage/known_hosts.hpp"

namespace tarno::core::storage::known_hosts {

using protocol::Error;

inline constexpr std::string_view kShared = "known_hosts";
inline constexpr std::string_view kLocal = "known_hosts_local";
inline constexpr std::string_view kLegacy = "fingerprints";

std::string sha256_hex(std::string_view bytes);

// "fingerprints" rows as pins, keyed by scope id.
std::expected<PinMap, Error> legacy_pins(sqlite::Connection& db);
// The pins of kShared or kLocal keyed by their own scope's id.
std::expected<PinMap, Error> scoped_pins(sqlite::Connection& db, std::string_view kind);
// Legacy pins overlaid with kLocal ones.
std::expected<PinMap, Error> all_local_pins(sqlite::Connection& db);
std::expected<std::optional<Pin>, Error> local_pin(sqlite::Connection& db, const Scope& scope, std::string_view id);
std::expected<std::optional<Pin>, Error> read_pin(sqlite::Connection& db, std::string_view kind, std::string_view id);
std::expected<Trust, Error> trust(sqlite::Connection& db, const Scope& scope, const ReplicaView* replica);

std::expected<void, Error> write_pin(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                     const Pin& pin);
std::expected<void, Error> move_to_shared(sqlite::Connection& db, const PinMap& pins);
std::expected<void, Error> remove_local_pins(sqlite::Connection& db,
                                             std::span<const std::pair<std::string, Scope>> pins);
std::expected<void, Error> retain_shared_pins(sqlite::Connection& db, const ReplicaView& replica);
std::expected<void, Error> detach_shared_pins(sqlite::Connection& db, const ReplicaView& replica);

}  // namespace tarno::core::storage::known_hosts
