#pragma once
// What the writer's and the reader's halves of the recordings store share.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <mutex>

#include "../storage/sqlite.hpp"
#include "tarno/core/operation_log/store.hpp"

namespace tarno::core::operation_log::storage {

using core::storage::sqlite::Connection;
using core::storage::sqlite::Statement;
using core::storage::sqlite::Transaction;

struct RecordingStore::Impl {
  std::filesystem::path path;
  std::mutex writer_lock;
  Connection writer;
  std::mutex reader_lock;
  Connection reader;
};

// SQLite holds signed 64-bit integers; a larger value is refused rather
// than wrapped.
std::expected<std::int64_t, Error> to_sql(std::uint64_t value);

}  // namespace tarno::core::operation_log::storage
