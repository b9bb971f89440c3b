// Opening the configuration store and handing out its connections.
#include "tarno/core/storage/store.hpp"

#include <fcntl.h>

#include <system_error>

#include "database_copy.hpp"
#include "store_impl.hpp"
#include "tarno/core/storage/kinds.hpp"
#include "tarno/core/storage/paths.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::storage {
namespace {

constexpr int kBusyTimeoutMs = 3000;
// The writer reads through a mapping of the file. The readers do not: a
// read transaction that follows a commit of another connection drops the
// whole mapping and maps the file again, and in a process of many threads
// each unmapping stops every core that runs one of them to flush its TLB,
// which costs more than the few page reads a lookup makes.
constexpr const char* kMapSize = "PRAGMA mmap_size=268435456";
// The schema this build writes: 3 added the host search index, 4 favorites.
constexpr std::int64_t kSchemaVersion = 4;

std::string describe(const std::filesystem::path& path) { return path.string(); }

Error open_failure(const std::filesystem::path& path, const Error& cause) {
  return Error("The configuration database " + describe(path) + " cannot be opened: " + cause.message());
}

Error read_failure(const std::filesystem::path& path, const Error& cause) {
  return Error("The configuration database " + describe(path) + " cannot be read: " + cause.message());
}

// Reads every page once, so that a damaged file is refused before anything
// is written to it.
std::expected<void, Error> check_integrity(sqlite::Connection& db) {
  auto stmt = db.prepare("PRAGMA quick_check");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(Error("the integrity check gave no answer"));
  auto verdict = stmt->text(0);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (*verdict != "ok") return std::unexpected(Error("the file is damaged (" + std::string(*verdict) + ")"));
  return {};
}

// A complete copy of the database as it is before a migration, kept beside
// it under a name the local-data clear recognises.
std::expected<void, Error> backup_before_migration(sqlite::Connection& db, const std::filesystem::path& path,
                                                   std::int64_t version) {
  const std::filesystem::path backup = path.parent_path() / ("tarno.pre-schema-" + std::to_string(version) + "-" +
                                                             platform::uuid_v4_string() + ".sqlite");
  if (auto copied = copy_database(db, backup); !copied)
    return std::unexpected(
        Error("The pre-migration copy " + backup.string() + " cannot be written: " + copied.error().message()));
  return {};
}

}  // namespace

Lease Store::Impl::write_db() {
  Lease lease(writer, std::unique_lock(writer_mutex));
  if (writer_relaxed && writer_level) {
    auto stmt = writer.cached("PRAGMA synchronous=" + std::to_string(*writer_level));
    if (stmt && stmt->run()) writer_relaxed = false;
  }
  return lease;
}

std::expected<Lease, Error> Store::Impl::log_write_db() {
  Lease lease(writer, std::unique_lock(writer_mutex));
  if (writer_relaxed) return lease;
  if (!writer_level) {
    auto level = writer.cached_int64("PRAGMA synchronous");
    if (!level) return failed(level);
    writer_level = *level;
  }
  auto stmt = writer.cached("PRAGMA synchronous=NORMAL");
  if (!stmt) return failed(stmt);
  // Marked before the attempt: a failed one may have left the level changed
  // all the same, and the next other user then sets it back.
  writer_relaxed = true;
  if (auto r = stmt->run(); !r) return failed(r);
  return lease;
}

Lease Store::Impl::read_db() {
  if (readers.empty()) return write_db();
  const std::size_t n = readers.size();
  const std::size_t start = next_reader.fetch_add(1, std::memory_order_relaxed) % n;
  for (std::size_t i = 0; i < n; ++i) {
    Reader& reader = *readers[(start + i) % n];
    std::unique_lock lock(reader.mutex, std::try_to_lock);
    if (lock.owns_lock()) return Lease(reader.connection, std::move(lock));
  }
  Reader& first = *readers[start];
  return Lease(first.connection, std::unique_lock(first.mutex));
}

void Store::Impl::changed(std::string_view kind) {
  if (configuration_kind(kind)) revision.fetch_add(1, std::memory_order_release);
}

// The order of the steps matters:
//  1. the schema version is read (and every page checked) before anything is
//     written, so that a damaged file or a newer schema is refused untouched;
//  2. a database of version 1 or 2 is copied before it changes at all;
//  3. the base tables, then the move of drafts kept as records, then the
//     migrations, each in its own transaction, so a failure leaves the file
//     at its previous version;
//  4. the read connections open last, on the finished schema.
std::expected<Store, Error> Store::open(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  const bool memory = path == ":memory:";
  if (auto owned = memory ? std::expected<void, std::error_code>() : private_database(path); !owned)
    return std::unexpected(open_failure(path, Error::system(owned.error())));

  auto writer = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kBusyTimeoutMs);
  if (!writer) return std::unexpected(open_failure(path, writer.error()));
  impl->writer = std::move(*writer);
  sqlite::Connection& db = impl->writer;

  auto version = db.query_int64("PRAGMA user_version");
  if (!version) return std::unexpected(read_failure(path, version.error()));
  if (auto intact = check_integrity(db); !intact) return std::unexpected(read_failure(path, intact.error()));
  if (*version < 0 || *version > kSchemaVersion) {
    return std::unexpected(
        Error("The configuration database " + describe(path) + " has schema version " + std::to_string(*version) +
              ", which this version of Tarno does not know (it knows up to " + std::to_string(kSchemaVersion) + ")"));
  }
  if (!memory && (*version == 1 || *version == 2)) {
    if (auto copied = backup_before_migration(db, path, *version); !copied)
      return std::unexpected(std::move(copied.error()));
  }

  if (auto created = schema::create_base_tables(db); !created) return std::unexpected(std::move(created.error()));
  if (auto moved = schema::move_legacy_drafts(db); !moved) return std::unexpected(std::move(moved.error()));
  if (*version < 3) {
    if (auto migrated = host_search::migrate(db); !migrated)
      return std::unexpected(Error("The host search migration failed: " + migrated.error().message()));
  }
  if (*version < 4) {
    if (auto migrated = favorites::migrate(db); !migrated)
      return std::unexpected(Error("The favorites migration failed: " + migrated.error().message()));
  }

  if (!memory) {
    if (auto mapped = db.exec(kMapSize); !mapped) return std::unexpected(open_failure(path, mapped.error()));
    for (int i = 0; i < 4; ++i) {
      auto reader = sqlite::Connection::open(path, SQLITE_OPEN_READONLY, kBusyTimeoutMs);
      if (!reader) return std::unexpected(open_failure(path, reader.error()));
      auto slot = std::make_unique<Impl::Reader>();
      slot->connection = std::move(*reader);
      impl->readers.push_back(std::move(slot));
    }
    auto checkpointer = Checkpointer::attach(db, impl->writer_mutex, path, kBusyTimeoutMs);
    if (!checkpointer) return std::unexpected(open_failure(path, checkpointer.error()));
    impl->checkpointer = std::move(*checkpointer);
  }
  return Store(std::move(impl));
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&& other) noexcept = default;
Store& Store::operator=(Store&& other) noexcept = default;
Store::~Store() = default;

const std::filesystem::path& Store::path() const { return impl_->path; }

void Store::changed(std::string_view kind) { impl_->changed(kind); }

std::uint64_t Store::configuration_revision() const { return impl_->revision.load(std::memory_order_acquire); }

protocol::RpcError storage_rpc(const Error& error) { return protocol::RpcError("storage_error", error.message()); }

}  // namespace tarno::core::storage
