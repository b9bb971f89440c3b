#include "history.hpp"

#include <limits>

#include "tarno/core/notifications/stored_event.hpp"
#include "tarno/core/storage/paths.hpp"
#include "tarno/json/codec.hpp"

namespace tarno::core::notifications::history {
namespace {

// auto_vacuum comes first: once journal_mode=WAL has written the header, a
// new file could only change it by a VACUUM.
constexpr const char* kSchema =
    "PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS events(id TEXT PRIMARY "
    "KEY,sequence INTEGER NOT NULL,data TEXT NOT NULL); CREATE INDEX IF NOT EXISTS notification_sequence ON "
    "events(sequence);";
constexpr const char* kImportsSchema =
    "CREATE TABLE IF NOT EXISTS remote_imports(id TEXT PRIMARY KEY, imported_at INTEGER NOT NULL);";
constexpr std::string_view kPruneImports = "DELETE FROM remote_imports WHERE imported_at < ?1";
constexpr std::string_view kPruneEvents =
    "DELETE FROM events WHERE sequence NOT IN (SELECT sequence FROM events ORDER BY sequence DESC LIMIT 2000) OR "
    "json_extract(data,'$.created_at') < ?1";
constexpr std::string_view kUpsert =
    "INSERT INTO events VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET sequence=excluded.sequence,data=excluded.data";

std::int64_t as_int64(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

std::expected<void, Error> run_with_bound(sqlite::Connection& db, std::string_view sql, std::uint64_t bound) {
  auto statement = db.cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound_ok = statement->bind_int64(1, as_int64(bound)); !bound_ok) return bound_ok;
  return statement->run();
}

std::expected<std::vector<NotificationEvent>, Error> load(sqlite::Connection& db, std::string_view instance_id,
                                                          std::uint64_t now) {
  if (auto made = db.exec(kSchema); !made) return std::unexpected(std::move(made.error()));
  if (auto made = db.exec(kImportsSchema); !made) return std::unexpected(std::move(made.error()));
  const std::uint64_t bound = retention_bound(now);
  if (auto pruned = run_with_bound(db, kPruneImports, bound); !pruned) return std::unexpected(pruned.error());
  if (auto pruned = run_with_bound(db, kPruneEvents, bound); !pruned) return std::unexpected(pruned.error());

  std::vector<NotificationEvent> events;
  {
    auto rows = db.prepare("SELECT data FROM events ORDER BY sequence");
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (;;) {
      auto more = rows->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // A row of another storage class or a damaged text is left behind.
      auto data = rows->text(0);
      if (!data) continue;
      if (auto event = read_stored_event(*data)) events.push_back(std::move(*event));
    }
  }

  // Nobody answers a question of a run that is gone.
  for (auto& event : events) {
    if (!event.pending || event.instance_id == instance_id) continue;
    event.pending = false;
    event.snoozed_until = 0;
    event.delivery = "stale";
    auto statement = db.cached("UPDATE events SET data=?1 WHERE id=?2");
    if (!statement) return std::unexpected(std::move(statement.error()));
    const std::string data = json::write(event);
    if (auto b = statement->bind_text(1, data); !b) return std::unexpected(b.error());
    if (auto b = statement->bind_text(2, event.id); !b) return std::unexpected(b.error());
    if (auto written = statement->run(); !written) return std::unexpected(written.error());
  }
  return events;
}

}  // namespace

std::uint64_t retention_bound(std::uint64_t now) { return now > kRetentionMs ? now - kRetentionMs : 0; }

std::expected<Opened, Error> open(const std::filesystem::path& path, std::string_view instance_id, std::uint64_t now) {
  // The history is the user's alone, as every file of the data directory.
  if (path != ":memory:") {
    if (auto owned = storage::private_database(path); !owned)
      return std::unexpected(Error(path.string() + ": " + owned.error().message()));
  }
  auto connection = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 2000);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto events = load(*connection, instance_id, now);
  if (!events) return std::unexpected(std::move(events.error()));
  return Opened{std::move(*connection), std::move(*events)};
}

std::expected<void, Error> save(sqlite::Connection& db, std::span<const NotificationEvent> events,
                                const std::optional<std::string>& import_id, std::uint64_t now) {
  auto transaction = sqlite::Transaction::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  for (const auto& event : events) {
    if (event.sequence > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(Error("Notification sequence out of range"));
    auto statement = db.cached(kUpsert);
    if (!statement) return std::unexpected(std::move(statement.error()));
    const std::string data = json::write(event);
    if (auto b = statement->bind_text(1, event.id); !b) return std::unexpected(b.error());
    if (auto b = statement->bind_int64(2, static_cast<std::int64_t>(event.sequence)); !b)
      return std::unexpected(b.error());
    if (auto b = statement->bind_text(3, data); !b) return std::unexpected(b.error());
    if (auto written = statement->run(); !written) return std::unexpected(written.error());
  }
  const std::uint64_t bound = retention_bound(now);
  if (import_id) {
    auto statement = db.cached("INSERT OR IGNORE INTO remote_imports VALUES(?1, ?2)");
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto b = statement->bind_text(1, *import_id); !b) return std::unexpected(b.error());
    if (auto b = statement->bind_int64(2, as_int64(now)); !b) return std::unexpected(b.error());
    if (auto written = statement->run(); !written) return std::unexpected(written.error());
    if (auto pruned = run_with_bound(db, kPruneImports, bound); !pruned) return pruned;
  }
  if (auto pruned = run_with_bound(db, kPruneEvents, bound); !pruned) return pruned;
  return transaction->commit();
}

std::expected<bool, Error> imported(sqlite::Connection& db, std::string_view import_id) {
  auto statement = db.cached("SELECT EXISTS(SELECT 1 FROM remote_imports WHERE id=?1)");
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto b = statement->bind_text(1, import_id); !b) return std::unexpected(b.error());
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return false;
  auto value = statement->int64(0);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value != 0;
}

std::expected<void, Error> clear(sqlite::Connection& db) {
  auto statement =
      db.cached("DELETE FROM events WHERE id IN (SELECT id FROM events WHERE json_extract(data,'$.pending')=0)");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->run();
}

}  // namespace tarno::core::notifications::history
