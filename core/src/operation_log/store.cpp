// The recordings database: schema, the writer's operations and retention.
// The reader's queries are in store_read.cpp.
#include "store_impl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace tarno::core::operation_log::storage {
namespace {

constexpr int kBusyTimeoutMs = 2000;
constexpr int kReclaimPages = 512;

constexpr const char* kSchema = R"sql(
BEGIN IMMEDIATE;
CREATE TABLE recordings(
  id TEXT PRIMARY KEY,
  target TEXT NOT NULL,
  title TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  actor_id TEXT NOT NULL,
  actor_name TEXT NOT NULL,
  execution INTEGER NOT NULL,
  command TEXT,
  task_id TEXT,
  task_title TEXT,
  tab_id TEXT,
  host_title TEXT,
  remote_session_key TEXT,
  started_ms INTEGER NOT NULL,
  cols INTEGER NOT NULL,
  rows INTEGER NOT NULL,
  recorded INTEGER NOT NULL,
  enabled INTEGER NOT NULL,
  paused INTEGER NOT NULL,
  truncated INTEGER NOT NULL,
  ended_ms INTEGER,
  exit_code INTEGER,
  live INTEGER NOT NULL,
  event_count INTEGER NOT NULL DEFAULT 0,
  stored_bytes INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX recordings_recent ON recordings(started_ms DESC, id DESC);
CREATE INDEX recordings_target ON recordings(target, started_ms DESC, id DESC);
CREATE INDEX recordings_finished ON recordings(started_ms DESC, id DESC) WHERE live=0;
CREATE TABLE recording_chunks(
  recording_id TEXT NOT NULL REFERENCES recordings(id) ON DELETE CASCADE,
  first_seq INTEGER NOT NULL,
  codec INTEGER NOT NULL CHECK(codec IN (0,1)),
  raw_bytes INTEGER NOT NULL CHECK(raw_bytes BETWEEN 1 AND 131072),
  payload BLOB NOT NULL CHECK(length(payload) BETWEEN 1 AND raw_bytes),
  PRIMARY KEY(recording_id, first_seq)
) WITHOUT ROWID;
CREATE VIRTUAL TABLE recording_search USING fts5(
  title, task_title, task_id, host_title, endpoint, command, actor_name,
  content='recordings', tokenize='trigram'
);
CREATE TRIGGER recording_search_insert AFTER INSERT ON recordings BEGIN
  INSERT INTO recording_search(rowid,title,task_title,task_id,host_title,endpoint,command,actor_name)
  VALUES(new.rowid,new.title,new.task_title,new.task_id,new.host_title,new.endpoint,new.command,new.actor_name);
END;
CREATE TRIGGER recording_search_delete AFTER DELETE ON recordings BEGIN
  INSERT INTO recording_search(recording_search,rowid,title,task_title,task_id,host_title,endpoint,command,actor_name)
  VALUES('delete',old.rowid,old.title,old.task_title,old.task_id,old.host_title,old.endpoint,old.command,old.actor_name);
END;
PRAGMA user_version=2;
COMMIT;
)sql";

constexpr std::string_view kInsert =
    "INSERT INTO recordings(id,target,title,endpoint,actor_id,actor_name,execution,command,task_id,task_title,"
    "tab_id,host_title,remote_session_key,started_ms,cols,rows,recorded,enabled,paused,truncated,ended_ms,"
    "exit_code,live) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,1)";

constexpr std::string_view kInsertChunk = "INSERT INTO recording_chunks VALUES(?1,?2,?3,?4,?5)";

constexpr std::string_view kUpdateHeader =
    "UPDATE recordings SET recorded=?2,enabled=?3,paused=?4,truncated=?5,ended_ms=?6,exit_code=?7,live=?8,"
    "event_count=?9,stored_bytes=stored_bytes+?10 WHERE id=?1 AND event_count=?11";

constexpr std::string_view kTotals =
    "SELECT coalesce(sum(live=1),0),coalesce(sum(CASE WHEN live=1 THEN stored_bytes END),0),"
    "coalesce(sum(live=0),0),coalesce(sum(CASE WHEN live=0 THEN stored_bytes END),0) FROM recordings";

Error file_failure(const std::filesystem::path& path, int error) {
  return Error::system(std::error_code(error, std::generic_category()))
      .context("Could not create the operation recording database " + path.string());
}

// Creates the file owner-only before SQLite sees it; SQLite gives its WAL
// and shared-memory files the same mode.
std::expected<void, Error> create_private(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(file_failure(path, errno));
  ::close(fd);
  return {};
}

std::expected<void, Error> bind_optional_text(Statement& stmt, int index, const std::optional<std::string>& text) {
  return text ? stmt.bind_text(index, *text) : stmt.bind_null(index);
}

std::expected<void, Error> bind_flag(Statement& stmt, int index, bool flag) { return stmt.bind_int64(index, flag); }

// NULL for none; a time beyond a signed 64-bit integer is refused.
std::expected<void, Error> bind_time(Statement& stmt, int index, std::optional<std::uint64_t> ms) {
  if (!ms) return stmt.bind_null(index);
  auto value = to_sql(*ms);
  if (!value) return std::unexpected(std::move(value.error()));
  return stmt.bind_int64(index, *value);
}

std::expected<void, Error> bind_exit_code(Statement& stmt, int index, std::optional<std::int32_t> code) {
  return code ? stmt.bind_int64(index, *code) : stmt.bind_null(index);
}

std::expected<void, Error> bind_header(Statement& stmt, const Entry& e) {
  // Texts are bound without a copy, so they are bound from the entry itself.
  const SshSession* ssh = e.ssh_session ? &*e.ssh_session : nullptr;
  std::expected<void, Error> steps[] = {
      stmt.bind_text(1, e.id),
      stmt.bind_text(2, e.target),
      stmt.bind_text(3, e.title),
      stmt.bind_text(4, e.endpoint),
      stmt.bind_text(5, e.actor.id),
      stmt.bind_text(6, e.actor.name),
      bind_flag(stmt, 7, e.execution),
      bind_optional_text(stmt, 8, e.command),
      bind_optional_text(stmt, 9, e.task_id),
      bind_optional_text(stmt, 10, e.task_title),
      ssh ? stmt.bind_text(11, ssh->tab_id) : stmt.bind_null(11),
      ssh ? stmt.bind_text(12, ssh->host_title) : stmt.bind_null(12),
      ssh ? bind_optional_text(stmt, 13, ssh->remote_session_key) : stmt.bind_null(13),
      bind_time(stmt, 14, e.started_ms),
      stmt.bind_int64(15, e.cols),
      stmt.bind_int64(16, e.rows),
      bind_flag(stmt, 17, e.recorded),
      bind_flag(stmt, 18, e.enabled),
      bind_flag(stmt, 19, e.paused),
      bind_flag(stmt, 20, e.truncated),
      bind_time(stmt, 21, e.ended_ms),
      bind_exit_code(stmt, 22, e.exit_code),
  };
  for (auto& step : steps) {
    if (!step) return step;
  }
  return {};
}

}  // namespace

std::expected<std::int64_t, Error> to_sql(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(Error("out of range integral type conversion attempted"));
  return static_cast<std::int64_t>(value);
}

RecordingStore::RecordingStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecordingStore::~RecordingStore() = default;

const std::filesystem::path& RecordingStore::path() const { return impl_->path; }

std::expected<std::unique_ptr<RecordingStore>, Error> RecordingStore::open(const std::filesystem::path& directory) {
  auto impl = std::make_unique<Impl>();
  impl->path = directory / kFileName;
  if (auto created = create_private(impl->path); !created) return std::unexpected(std::move(created.error()));

  auto writer =
      Connection::open(impl->path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, kBusyTimeoutMs);
  if (!writer) return std::unexpected(std::move(writer.error()));
  Connection& db = *writer;
  auto version = db.query_int64("PRAGMA user_version");
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version == 0) {
    // Auto-vacuum has to be chosen before the first table exists.
    if (auto set = db.exec("PRAGMA auto_vacuum=INCREMENTAL;"); !set) return std::unexpected(std::move(set.error()));
    if (auto made = db.exec(kSchema); !made) {
      db.rollback_if_open();
      return std::unexpected(std::move(made.error()));
    }
  } else if (*version != kSchemaVersion) {
    return std::unexpected(Error("Operation recording database schema is newer than supported"));
  }
  if (auto set = db.exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA journal_size_limit=8388608;"); !set)
    return std::unexpected(std::move(set.error()));
  // Whatever a previous process was still writing is over; what was being
  // recorded then has lost its last frames.
  if (auto finished = db.exec("UPDATE recordings SET live=0,truncated=truncated OR enabled WHERE live=1"); !finished)
    return std::unexpected(std::move(finished.error()));

  auto reader = Connection::open(impl->path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, kBusyTimeoutMs);
  if (!reader) return std::unexpected(std::move(reader.error()));
  impl->writer = std::move(*writer);
  impl->reader = std::move(*reader);
  return std::unique_ptr<RecordingStore>(new RecordingStore(std::move(impl)));
}

std::expected<void, Error> RecordingStore::insert(const Entry& entry) {
  std::lock_guard lock(impl_->writer_lock);
  auto stmt = impl_->writer.cached(kInsert);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = bind_header(*stmt, entry); !bound) return bound;
  return stmt->run();
}

std::expected<void, Error> RecordingStore::commit(const Entry& entry, const Chunk& chunk) {
  auto row = chunk.stored();
  if (!row) return std::unexpected(std::move(row.error()));
  auto next = to_sql(chunk.next_seq);
  if (!next) return std::unexpected(std::move(next.error()));
  auto first = to_sql(chunk.first_seq);
  if (!first) return std::unexpected(std::move(first.error()));

  std::lock_guard lock(impl_->writer_lock);
  Connection& db = impl_->writer;
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::int64_t payload_bytes = 0;
  if (*row) {
    const StoredChunk& stored = **row;
    auto insert = db.cached(kInsertChunk);
    if (!insert) return std::unexpected(std::move(insert.error()));
    std::expected<void, Error> steps[] = {
        insert->bind_text(1, entry.id),
        insert->bind_int64(2, *first),
        insert->bind_int64(3, static_cast<std::int64_t>(stored.codec)),
        insert->bind_int64(4, static_cast<std::int64_t>(stored.raw_bytes)),
        insert->bind_blob(5, stored.payload),
    };
    for (auto& step : steps) {
      if (!step) return step;
    }
    if (auto ran = insert->run(); !ran) return ran;
    payload_bytes = static_cast<std::int64_t>(stored.payload.size());
  }
  auto update = db.cached(kUpdateHeader);
  if (!update) return std::unexpected(std::move(update.error()));
  std::expected<void, Error> steps[] = {
      update->bind_text(1, entry.id),
      bind_flag(*update, 2, entry.recorded),
      bind_flag(*update, 3, entry.enabled),
      bind_flag(*update, 4, entry.paused),
      bind_flag(*update, 5, entry.truncated),
      bind_time(*update, 6, entry.ended_ms),
      bind_exit_code(*update, 7, entry.exit_code),
      bind_flag(*update, 8, entry.live),
      update->bind_int64(9, *next),
      update->bind_int64(10, payload_bytes),
      update->bind_int64(11, *first),
  };
  for (auto& step : steps) {
    if (!step) return step;
  }
  if (auto ran = update->run(); !ran) return ran;
  if (db.changes() != 1) return std::unexpected(Error("Invalid operation recording sequence"));
  return tx->commit();
}

std::expected<void, Error> RecordingStore::fail(std::string_view id) {
  std::lock_guard lock(impl_->writer_lock);
  auto stmt = impl_->writer.cached("UPDATE recordings SET live=0,truncated=1 WHERE id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_text(1, id); !bound) return bound;
  return stmt->run();
}

std::expected<bool, Error> RecordingStore::prune() { return prune_at(now_ms()); }

std::expected<bool, Error> RecordingStore::prune_at(std::uint64_t now) {
  const std::uint64_t cutoff = now > kRetentionMs ? now - kRetentionMs : 0;
  auto bounded_cutoff = to_sql(std::min<std::uint64_t>(cutoff, std::numeric_limits<std::int64_t>::max()));

  std::lock_guard lock(impl_->writer_lock);
  Connection& db = impl_->writer;
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  bool removed = false;
  {
    auto old = db.cached("DELETE FROM recordings WHERE live=0 AND started_ms<?1");
    if (!old) return std::unexpected(std::move(old.error()));
    if (auto bound = old->bind_int64(1, *bounded_cutoff); !bound) return std::unexpected(std::move(bound.error()));
    if (auto ran = old->run(); !ran) return std::unexpected(std::move(ran.error()));
    removed = db.changes() > 0;
  }

  std::int64_t live_count = 0, live_bytes = 0, finished_count = 0, finished_bytes = 0;
  {
    auto totals = db.cached(kTotals);
    if (!totals) return std::unexpected(std::move(totals.error()));
    auto row = totals->step();
    if (!row) return std::unexpected(std::move(row.error()));
    auto a = totals->int64(0), b = totals->int64(1), c = totals->int64(2), d = totals->int64(3);
    if (!a || !b || !c || !d) return std::unexpected(Error("Invalid operation recording totals"));
    live_count = *a, live_bytes = *b, finished_count = *c, finished_bytes = *d;
  }
  const std::uint64_t reserve =
      std::min<std::uint64_t>(std::max<std::uint64_t>(static_cast<std::uint64_t>(live_bytes),
                                                      static_cast<std::uint64_t>(live_count) * kLiveReserve),
                              kMaxLiveReserve);
  const std::int64_t room = static_cast<std::int64_t>(kStoreBudget - reserve);
  std::int64_t excess_bytes = finished_bytes - room;
  std::int64_t excess_count = finished_count - static_cast<std::int64_t>(kMaxFinished);

  if (excess_bytes > 0 || excess_count > 0) {
    std::vector<std::string> doomed;
    {
      auto oldest = db.cached("SELECT id,stored_bytes FROM recordings WHERE live=0 ORDER BY started_ms,id");
      if (!oldest) return std::unexpected(std::move(oldest.error()));
      while (excess_bytes > 0 || excess_count > 0) {
        auto row = oldest->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        auto id = oldest->text(0);
        auto bytes = oldest->int64(1);
        if (!id || !bytes) return std::unexpected(Error("Invalid operation recording row"));
        doomed.emplace_back(*id);
        excess_count -= 1;
        excess_bytes -= *bytes;
      }
    }
    auto remove = db.cached("DELETE FROM recordings WHERE id=?1");
    if (!remove) return std::unexpected(std::move(remove.error()));
    for (const std::string& id : doomed) {
      if (auto bound = remove->bind_text(1, id); !bound) return std::unexpected(std::move(bound.error()));
      if (auto ran = remove->run(); !ran) return std::unexpected(std::move(ran.error()));
      remove->reset();
    }
    removed = removed || !doomed.empty();
  }
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  return removed;
}

std::expected<void, Error> RecordingStore::reclaim_space() {
  std::lock_guard lock(impl_->writer_lock);
  Connection& db = impl_->writer;
  {
    auto vacuum = db.prepare("PRAGMA incremental_vacuum(" + std::to_string(kReclaimPages) + ")");
    if (!vacuum) return std::unexpected(std::move(vacuum.error()));
    if (auto ran = vacuum->run(); !ran) return ran;
  }
  return db.exec("PRAGMA wal_checkpoint(PASSIVE);");
}

}  // namespace tarno::core::operation_log::storage
