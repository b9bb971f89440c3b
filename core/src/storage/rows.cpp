/*
 * Runs a fixed set of SQL statements against the `metadata` table, with kind, id and data passed
 * as bound parameters, not spliced into the text. Each routine hands its statement to `bound`,
 * which gets it from the connection's cache and fills in the texts; writes then go through `run`,
 * while reads step the statement and copy the columns out. A failure at any stage is returned to
 * the caller as an Error. A write that matches no row still succeeds, so a caller that needs to
 * know must ask the connection for its change count before running another write.
 */
#include "rows.hpp"

#include <initializer_list>

namespace tarno::core::storage::rows {
namespace {

constexpr std::string_view kGet = "SELECT data FROM metadata WHERE kind=?1 AND id=?2";
constexpr std::string_view kExists = "SELECT EXISTS(SELECT 1 FROM metadata WHERE kind=?1 AND id=?2)";
// An upsert updates the existing row, which keeps its rowid. INSERT OR REPLACE would delete and
// reinsert it, and so change its place in the rowid order that kRemoveOldestSettled relies on.
constexpr std::string_view kPut =
    "INSERT INTO metadata(kind,id,data) VALUES(?1,?2,?3) ON CONFLICT(kind,id) DO UPDATE SET data=excluded.data";
constexpr std::string_view kInsert = "INSERT INTO metadata(kind,id,data) VALUES(?1,?2,?3)";
// An ignored insert leaves the connection's change count at 0, which is how append_log_texts knows
// to fall back to `update` and not to count a new row.
constexpr std::string_view kInsertIfAbsent = "INSERT OR IGNORE INTO metadata(kind,id,data) VALUES(?1,?2,?3)";
constexpr std::string_view kUpdate = "UPDATE metadata SET data=?3 WHERE kind=?1 AND id=?2";
constexpr std::string_view kRemove = "DELETE FROM metadata WHERE kind=?1 AND id=?2";
// The row of the smallest id of the kind takes the new id and text, when its
// id is smaller and no row has the new one yet.
constexpr std::string_view kReuseOldest =
    "UPDATE OR IGNORE metadata SET id=?2, data=?3 WHERE rowid=(SELECT rowid FROM metadata WHERE kind=?1 ORDER BY id "
    "LIMIT 1) AND id<?2";
constexpr std::string_view kRemoveKind = "DELETE FROM metadata WHERE kind=?1";
constexpr std::string_view kOfKind = "SELECT id,data FROM metadata WHERE kind=?1 ORDER BY id";
constexpr std::string_view kIds = "SELECT id FROM metadata WHERE kind=?1";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM metadata WHERE kind=?1";
// Rows keep their rowid when rewritten in place, so rowid order is the order
// they were first inserted in.
constexpr std::string_view kRemoveOldestSettled =
    "DELETE FROM metadata WHERE rowid IN (SELECT rowid FROM metadata WHERE kind=?1 AND "
    "json_valid(data) AND json_type(data,?2) IS NOT NULL AND json_type(data,?2) NOT IN ('null','false') ORDER BY rowid "
    "LIMIT CAST(?3 AS INTEGER))";

std::unexpected<Error> failed(Error error) { return std::unexpected(std::move(error)); }

// The cached statement with its texts bound to ?1, ?2, ...
std::expected<sqlite::Statement, Error> bound(sqlite::Connection& db, std::string_view sql,
                                              std::initializer_list<std::string_view> texts) {
  // SQLite numbers parameters from 1, so {kind, id} puts kind in ?1 and id in ?2. The order of the
  // list must match the numbers in the SQL.
  auto stmt = db.cached(sql);
  if (!stmt) return stmt;
  int index = 1;
  for (std::string_view text : texts) {
    if (auto b = stmt->bind_text(index++, text); !b) return failed(std::move(b.error()));
  }
  return stmt;
}

std::expected<void, Error> run(sqlite::Connection& db, std::string_view sql,
                               std::initializer_list<std::string_view> texts) {
  auto stmt = bound(db, sql, texts);
  if (!stmt) return failed(std::move(stmt.error()));
  return stmt->run();
}

// The integer in column 0 of the statement's single row.
std::expected<std::int64_t, Error> single_integer(sqlite::Statement& stmt) {
  auto row = stmt.step();
  if (!row) return failed(std::move(row.error()));
  // COUNT(*) and EXISTS yield a row even when nothing matches, so 0 here is only a fallback.
  if (!*row) return 0;
  return stmt.int64(0);
}

}  // namespace

std::expected<std::optional<std::string>, Error> get(sqlite::Connection& db, std::string_view kind,
                                                     std::string_view id) {
  auto stmt = bound(db, kGet, {kind, id});
  if (!stmt) return failed(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return failed(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto text = stmt->text(0);
  if (!text) return failed(std::move(text.error()));
  // Copied because SQLite's column text does not outlive the statement's current row. An empty
  // string means the row exists with empty data, unlike the nullopt above.
  return std::string(*text);
}

std::expected<bool, Error> exists(sqlite::Connection& db, std::string_view kind, std::string_view id) {
  auto stmt = bound(db, kExists, {kind, id});
  if (!stmt) return failed(std::move(stmt.error()));
  auto value = single_integer(*stmt);
  if (!value) return failed(std::move(value.error()));
  return *value != 0;
}

std::expected<void, Error> put(sqlite::Connection& db, std::string_view kind, std::string_view id,
                               std::string_view data) {
  return run(db, kPut, {kind, id, data});
}

std::expected<void, Error> insert(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                  std::string_view data) {
  return run(db, kInsert, {kind, id, data});
}

std::expected<void, Error> insert_if_absent(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                            std::string_view data) {
  return run(db, kInsertIfAbsent, {kind, id, data});
}

// Ids compare as text, so "10" is smaller than "9"; the smallest id is the oldest row only if ids
// sort by age. Success does not mean a row was rewritten: append_log_texts checks the change count
// and inserts when it is 0.
std::expected<void, Error> reuse_oldest(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                        std::string_view data) {
  return run(db, kReuseOldest, {kind, id, data});
}

std::expected<void, Error> update(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                  std::string_view data) {
  return run(db, kUpdate, {kind, id, data});
}

std::expected<void, Error> remove(sqlite::Connection& db, std::string_view kind, std::string_view id) {
  return run(db, kRemove, {kind, id});
}

// A member that is JSON false also keeps its row, as does data that is not valid JSON. Fewer than
// `most` rows may go, so insert_receipt_text counts again afterwards. With 12 rows and a maximum
// of 10 it asks for 3, which leaves 9 and room for the new one.
std::expected<void, Error> remove_oldest_settled(sqlite::Connection& db, std::string_view kind,
                                                 std::string_view settled, std::uint64_t most) {
  // `bound` takes only texts, so the number travels as one and the SQL casts it back.
  const std::string limit = std::to_string(most);
  return run(db, kRemoveOldestSettled, {kind, settled, limit});
}

std::expected<void, Error> remove_kind(sqlite::Connection& db, std::string_view kind) {
  return run(db, kRemoveKind, {kind});
}

// The rows are all copied before returning, so a caller can delete from the kind while going
// through them, as move_legacy_drafts does. An error midway discards what was read.
std::expected<Rows, Error> of_kind(sqlite::Connection& db, std::string_view kind) {
  auto stmt = bound(db, kOfKind, {kind});
  if (!stmt) return failed(std::move(stmt.error()));
  Rows out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return failed(std::move(row.error()));
    if (!*row) return out;
    auto id = stmt->text(0);
    if (!id) return failed(std::move(id.error()));
    auto data = stmt->text(1);
    if (!data) return failed(std::move(data.error()));
    out.emplace_back(*id, *data);
  }
}

std::expected<std::vector<std::string>, Error> ids_of(sqlite::Connection& db, std::string_view kind) {
  auto stmt = bound(db, kIds, {kind});
  if (!stmt) return failed(std::move(stmt.error()));
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return failed(std::move(row.error()));
    if (!*row) return out;
    auto id = stmt->text(0);
    if (!id) return failed(std::move(id.error()));
    out.emplace_back(*id);
  }
}

// The cost grows with the rows of the kind, which is why the receipt and log writers in Store
// carry a tally between calls.
std::expected<std::int64_t, Error> count(sqlite::Connection& db, std::string_view kind) {
  auto stmt = bound(db, kCount, {kind});
  if (!stmt) return failed(std::move(stmt.error()));
  return single_integer(*stmt);
}

}  // namespace tarno::core::storage::rows
