#pragma once
// The store's side of cloud sync. Blocking, all of it.
//
// The replica row (kind "sync_state", id "replica"), and one replica update
// of the sync engine: the engine hands its update in as a closure that reads
// and writes records through a Transaction, all inside one write
// transaction of the store, which commits when the update succeeds and
// rolls everything back when it fails.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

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
// The same on the database file, opened read-only for the purpose (the
// local-data clear, which runs without a store).
std::expected<std::optional<core::cloud::Replica>, Error> read_replica(const std::filesystem::path& database);
// The row, in one writer transaction.
std::expected<void, Error> write_replica(Store& store, const core::cloud::Replica& replica);

// The records of the store as the running update sees them.
class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual std::expected<std::optional<json::Value>, protocol::Error> read(std::string_view kind,
                                                                          std::string_view id) = 0;
  virtual std::expected<void, protocol::Error> set(std::string_view kind, std::string_view id,
                                                   const json::Value& value) = 0;
};

// The row's JSON value; none when the row is absent.
std::expected<std::optional<json::Value>, protocol::Error> read(Transaction& tx, std::string_view kind,
                                                                std::string_view id);
// Upserts the row with the value's compact JSON text.
std::expected<void, protocol::Error> set(Transaction& tx, std::string_view kind, std::string_view id,
                                         const json::Value& value);

// Runs the update in one write transaction and commits; whether the stored
// log catalog changed. Writes move the configuration revision of their
// kinds as other writes do.
std::expected<bool, protocol::Error> update_replica(
    Store& store, const std::function<std::expected<void, protocol::Error>(Transaction&)>& update);

}  // namespace tarno::core::storage::cloud
