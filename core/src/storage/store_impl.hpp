#pragma once
// The inside of Store, shared by the files that implement its parts.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checkpoint.hpp"
#include "rows.hpp"
#include "sqlite.hpp"
#include "tarno/core/storage/store.hpp"

namespace tarno::core::storage {

namespace cloud {
struct Kept;
}

// A connection locked for one user until the lease is dropped.
class Lease {
 public:
  Lease(sqlite::Connection& connection, std::unique_lock<std::mutex> lock)
      : connection_(&connection), lock_(std::move(lock)) {}
  sqlite::Connection& operator*() const { return *connection_; }
  sqlite::Connection* operator->() const { return connection_; }

 private:
  sqlite::Connection* connection_;
  std::unique_lock<std::mutex> lock_;
};

class Store::Impl {
 public:
  std::filesystem::path path;

  // The writer and its lock.
  sqlite::Connection writer;
  std::mutex writer_mutex;

  struct Reader {
    sqlite::Connection connection;
    std::mutex mutex;
  };
  std::vector<std::unique_ptr<Reader>> readers;
  std::atomic<std::size_t> next_reader{0};

  std::atomic<std::uint64_t> revision{1};

  // The row count a log append left of its kind, with the writer's change
  // count and the data version it was taken at: it still holds while both
  // are unchanged, no statement of the writer and no commit of another
  // connection having happened since. Under the writer's lock.
  struct LogTally {
    std::int64_t rows = 0;
    sqlite::WriteMark mark;
  };
  std::map<std::string, LogTally, std::less<>> log_tallies;

  // At most how many rows a receipt kind held after its last insert, with
  // the writer's change count and the data version then. Every row added
  // since is one change of the writer (or a commit of another connection,
  // which the version shows), so the bound plus the changes since still
  // holds: a kind far from its maximum is not counted per insert. Under the
  // writer's lock.
  std::map<std::string, LogTally, std::less<>> receipt_bounds;

  // The writer's `synchronous` level is the store's own (read once, at the
  // first log append) for every statement but a log append's, which commits
  // at NORMAL. Setting the level costs a fresh prepare of the PRAGMA each
  // time, so an append leaves it at NORMAL and the next other user of the
  // writer puts it back: a stream of appends sets it once. Under the lock.
  std::optional<std::int64_t> writer_level;
  bool writer_relaxed = false;

  // The writer at the store's own level; a restore that fails is tried
  // again by the next user.
  Lease write_db();
  // The writer at NORMAL, for a log append.
  std::expected<Lease, Error> log_write_db();
  // Round robin over the readers: the first one free from the start
  // position, else a wait for the one at the start; the writer when there
  // are no readers.
  Lease read_db();

  void changed(std::string_view kind);

  // The vault key slot: the account UUID a key was installed for and the
  // key, or nothing. Never stored; wiped whenever it is replaced or
  // cleared. May be taken while the writer lock is held, never the reverse.
  std::mutex key_mutex;
  bool key_held = false;
  std::array<std::uint8_t, 16> key_account{};
  std::array<std::uint8_t, 32> key_bytes{};
  void clear_key() {
    platform::secure_wipe(key_bytes.data(), key_bytes.size());
    key_held = false;
  }

  // Set when the stored replica row did not read at start and its bytes
  // were copied aside: what the sync status shows until the row is
  // written or removed. Read and written under the writer lock.
  std::optional<std::string> damaged_replica;

  // What the last replica transaction made that the next one may take over
  // (cloud/store/items.hpp). Under the writer lock.
  std::shared_ptr<cloud::Kept> cloud_kept;

  // Last, so that it stops before the writer whose commits it watches
  // closes.
  std::unique_ptr<Checkpointer> checkpointer;
};

// Passes on the error of a failed step.
template <class T>
std::unexpected<Error> failed(std::expected<T, Error>& result) {
  return std::unexpected(std::move(result.error()));
}

// Fails when the kind holds more rows than its collection limit; to be run
// inside the caller's open transaction, after its write.
std::expected<void, Error> check_quota(sqlite::Connection& connection, std::string_view kind);

// Runs `body` inside one writer transaction and commits when it succeeds;
// any failure rolls back.
template <class F>
auto in_transaction(sqlite::Connection& connection, F&& body) -> decltype(body()) {
  auto tx = sqlite::Transaction::begin(connection);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto result = body();
  if (!result) return result;
  if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return result;
}

// Schema steps of Store::open (schema.cpp).
namespace schema {
std::expected<void, Error> create_base_tables(sqlite::Connection& connection);
std::expected<void, Error> move_legacy_drafts(sqlite::Connection& connection);
}  // namespace schema

namespace host_search {
std::expected<void, Error> migrate(sqlite::Connection& connection);
}

namespace favorites {
std::expected<void, Error> migrate(sqlite::Connection& connection);
}

}  // namespace tarno::core::storage
