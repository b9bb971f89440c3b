#pragma once
// The store side of one cloud replica update: the records it reads and
// writes, all inside one write transaction of the store. The sync engine
// hands its update in as a closure; the store commits when it succeeds and
// rolls everything back when it fails.
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "tarno/json/value.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::storage {
class Store;
}

namespace tarno::core::storage::cloud {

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
