#pragma once
// The records of the store as one running writer transaction sees them.
// Code that keeps a stored document of its own (the log catalog) merges a
// change into it through this inside a transaction that someone else runs
// (a sync step), knowing neither that code nor the store's connection.
#include <expected>
#include <optional>
#include <string_view>

#include "tarno/json/value.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::storage {

class RecordTransaction {
 public:
  virtual ~RecordTransaction() = default;
  // The row's JSON value; none when the row is absent.
  virtual std::expected<std::optional<json::Value>, protocol::Error> read(std::string_view kind,
                                                                          std::string_view id) = 0;
  // Upserts the row with the value's compact JSON text.
  virtual std::expected<void, protocol::Error> set(std::string_view kind, std::string_view id,
                                                   const json::Value& value) = 0;
};

}  // namespace tarno::core::storage
