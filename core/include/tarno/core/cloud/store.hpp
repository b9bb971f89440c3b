#pragma once
// The store's side of cloud sync. Blocking, all of it.
//
// The replica row (kind "sync_state", id "replica") and what the desktop
// is shown of the pending conflicts. The store's cloud tables live with
// cloud sync (core/src/cloud/store/) but keep the store's namespace, as the
// Store members they define do.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "tarno/core/cloud/replica.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/value.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::storage::cloud {

inline constexpr std::string_view kReplicaKind = "sync_state";
inline constexpr std::string_view kReplicaId = "replica";
inline constexpr std::string_view kSecretsKind = "sync_secrets";

// None when there is no row; a row that does not read is an error.
std::expected<std::optional<core::cloud::Replica>, Error> read_replica(const Store& store);

// The row as the local-data clear finds it.
struct ClearableReplica {
  // The replica, or one of the members that name its keychain items alone.
  std::optional<core::cloud::Replica> replica;
  // A row is stored, but not even its account reads: its keychain items
  // cannot be named.
  bool unnamed = false;
};
// The row of the database file, opened read-only for the local-data clear,
// which runs without a store. A row that does not read fails nothing there,
// since clearing is what a user does about damaged state: what it still
// says of its account and sign-in (the names of its keychain items) comes
// back as a replica of those members alone.
std::expected<ClearableReplica, Error> clearable_replica(const std::filesystem::path& database);

// The copy of a row that does not read, which the start keeps beside the
// database: "sync-replica-", a UUID and ".damaged".
inline constexpr std::string_view kDamagedCopyPrefix = "sync-replica-";
inline constexpr std::string_view kDamagedCopySuffix = ".damaged";
bool damaged_copy(std::string_view name);
// The row, in one writer transaction.
std::expected<void, Error> write_replica(Store& store, const core::cloud::Replica& replica);

// The pending conflicts as the desktop reviews them, and the local
// identities whose secrets travel sealed.
struct Presentation {
  std::vector<json::Value> conflicts;
  std::vector<json::Value> synced_identities;
  std::uint64_t conflict_count = 0;
  // Local records that differ from the base, whether or not a batch of
  // them is on its way.
  std::uint64_t pending_count = 0;
  core::cloud::categories::Progress categories;
};

}  // namespace tarno::core::storage::cloud
