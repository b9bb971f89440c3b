#pragma once
// The store's replica row (kind "sync_state", id "replica"). Blocking.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tarno/core/cloud/replica.hpp"
#include "tarno/core/storage/store.hpp"

namespace tarno::core::storage::cloud {

inline constexpr std::string_view kReplicaKind = "sync_state";
inline constexpr std::string_view kReplicaId = "replica";
inline constexpr std::string_view kSecretsKind = "sync_secrets";

// None when there is no row; a row that does not read is an error.
std::expected<std::optional<core::cloud::Replica>, Error> read_replica(const Store& store);
// The same on the database file, opened read-only for the purpose (the
// local-data clear, which runs without a store).
std::expected<std::optional<core::cloud::Replica>, Error> read_replica(const std::filesystem::path& database);
// The row, in one writer transaction.
std::expected<void, Error> write_replica(Store& store, const core::cloud::Replica& replica);

}  // namespace tarno::core::storage::cloud
