/*
 * Runs SQL over one SQLite handle and turns status codes into error values. A connection hands out
 * statements, either prepared for one use or lent from its cache; the caller binds, steps and
 * reads them, and dropping one finalizes it or returns it. The lent statement and its cache entry
 * share a busy flag, so a statement must be gone before its connection closes. Transactions send
 * BEGIN and COMMIT through the same cache and roll back when dropped uncommitted.
 */
#include "sqlite.hpp"

#include <utility>

namespace tarno::core::storage::sqlite {
namespace {

// Enough for every statement text the store uses, with room for callers'.
constexpr std::size_t kCacheCapacity = 64;

// Without a handle there is no connection message to read, so the text comes from the code alone.
Error error_of(sqlite3* db, int code) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error(text != nullptr ? std::string(text) : std::string(sqlite3_errstr(code)));
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

// A null in the fourth column reads like "invalid column type null at index 3 (group_name),
// expected text".
Error column_type_error(sqlite3_stmt* stmt, int column, const char* wanted) {
  const char* name = sqlite3_column_name(stmt, column);
  return Error(std::string("invalid column type ") + type_name(sqlite3_column_type(stmt, column)) + " at index " +
               std::to_string(column) + " (" + (name != nullptr ? name : "?") + "), expected " + wanted);
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      busy_(std::exchange(other.busy_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must be given back first, or its cache entry would stay busy for
    // good.
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    busy_ = std::exchange(other.busy_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

// Does nothing for an empty or moved-from object, so the destructor may follow a move.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (busy_ != nullptr) {
    // The reset ends a half-read query, which would otherwise keep its read lock. Its result is
    // ignored because it only repeats the last step's error. Clearing the bindings drops pointers
    // to caller memory before the entry is lent again.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *busy_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  busy_ = nullptr;
}

Error Statement::failure() const { return error_of(db_, sqlite3_errcode(db_)); }

std::expected<void, Error> Statement::bind_text(int index, std::string_view text) {
  // A null pointer would bind NULL; an empty view is still the empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_STATIC means SQLite makes no copy: the bytes must stay alive and unchanged until the
  // last step, or until the parameter is bound anew or cleared.
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
    return std::unexpected(failure());
  return {};
}

std::expected<void, Error> Statement::bind_blob(int index, std::string_view bytes) {
  // A zero-length blob must still be a blob, not NULL: give SQLite a valid pointer.
  static const char kEmpty = 0;
  const char* data = bytes.empty() ? &kEmpty : bytes.data();
  if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC) != SQLITE_OK)
    return std::unexpected(failure());
  return {};
}

std::expected<void, Error> Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(failure());
  return {};
}

std::expected<void, Error> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(failure());
  return {};
}

std::expected<bool, Error> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The cause is read from the connection, so no other call on it may come between the step and
  // this line.
  return std::unexpected(failure());
}

std::expected<void, Error> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// Needed between two runs of one statement, since SQLite refuses to bind while it is still being
// stepped. All parameters become NULL and must be bound again.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// The view points into SQLite's own memory and ends with the next step, reset or release; copy
// what must last longer. The type is tested before the read because reading can convert the value.
std::expected<std::string_view, Error> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT)
    return std::unexpected(column_type_error(stmt_, column, "text"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after the text, so that the size counts the UTF-8 bytes just returned.
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return std::unexpected(failure());
  return std::string_view(data, static_cast<std::size_t>(size));
}

std::expected<std::string_view, Error> Statement::blob(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB)
    return std::unexpected(column_type_error(stmt_, column, "blob"));
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  // SQLite gives a null pointer for a zero-length blob, so this comes before null is taken as a
  // failure.
  if (size == 0) return std::string_view();
  if (data == nullptr) return std::unexpected(failure());
  return std::string_view(data, static_cast<std::size_t>(size));
}

std::expected<std::int64_t, Error> Statement::int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER)
    return std::unexpected(column_type_error(stmt_, column, "integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

// ---- Connection ----

std::expected<Connection, Error> Connection::open(const std::filesystem::path& path, int flags, int busy_timeout_ms) {
  Connection c;
  const int rc = sqlite3_open_v2(path.c_str(), &c.db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle that holds the message. It is read here, before c is
    // destroyed and closes it.
    Error e = error_of(c.db_, rc);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(c.db_, 1);
  sqlite3_busy_timeout(c.db_, busy_timeout_ms);
  return c;
}

// Moving the containers keeps their nodes in place, so the text views used as keys, the list
// iterators and the busy flags lent to statements all stay valid.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)), ages_(std::move(other.ages_)) {
  // A moved-from container has no promised content; emptying it keeps the two objects from
  // finalizing the same statements.
  other.cache_.clear();
  other.ages_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    ages_ = std::move(other.ages_);
    other.cache_.clear();
    other.ages_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // The cached statements go before the handle they belong to, and the map before the list whose
  // texts its keys view.
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
  ages_.clear();
  // The v2 close tolerates an uncached statement still alive and frees the handle once that one is
  // finalized.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Error Connection::error() const { return error_of(db_, sqlite3_errcode(db_)); }

std::expected<void, Error> Connection::exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // Copied before the free below, as the message is SQLite's allocation.
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(Error(std::move(text)));
}

// Only the first statement in the text is compiled. The length is passed along, so the view needs
// no terminating zero.
std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return std::unexpected(error());
  return Statement(db_, stmt, nullptr);
}

std::expected<Statement, Error> Connection::cached(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    Entry& entry = it->second;
    // A statement already handed out (a nested use of the same text) cannot
    // be shared; the second user gets its own copy.
    if (entry.busy) return prepare(sql);
    // Moves the text to the newest end without copying it, so the key and the stored iterator stay
    // valid.
    ages_.splice(ages_.end(), ages_, entry.age);
    entry.busy = true;
    return Statement(db_, entry.stmt, &entry.busy);
  }
  // At 64 entries the least recently used idle one makes room. If all 64 are lent out, none can go
  // and the cache grows to 65.
  if (cache_.size() >= kCacheCapacity) {
    for (auto age = ages_.begin(); age != ages_.end(); ++age) {
      auto victim = cache_.find(*age);
      if (victim->second.busy) continue;
      sqlite3_finalize(victim->second.stmt);
      // The map entry goes first because its key views the text that the next line destroys.
      cache_.erase(victim);
      ages_.erase(age);
      break;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK)
    return std::unexpected(error());
  // The list owns a copy of the text, so the key does not depend on the caller's memory. Nothing
  // is added when preparing fails.
  ages_.emplace_back(sql);
  auto age = std::prev(ages_.end());
  // The entry starts out busy, as it is lent at once. Map entries do not move on a rehash, so the
  // pointer to its flag holds.
  auto [it, inserted] = cache_.emplace(std::string_view(*age), Entry{stmt, true, age});
  return Statement(db_, stmt, &it->second.busy);
}

void Connection::rollback_if_open() {
  // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail.
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

namespace {
// Owns the statement, so it is released on every path; the number is copied out before that. Rows
// after the first are not read.
std::expected<std::int64_t, Error> first_int64(std::expected<Statement, Error> stmt) {
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(Error("the query returned no row"));
  return stmt->int64(0);
}
}  // namespace

std::expected<std::int64_t, Error> Connection::query_int64(std::string_view sql) { return first_int64(prepare(sql)); }

std::expected<std::int64_t, Error> Connection::cached_int64(std::string_view sql) { return first_int64(cached(sql)); }

std::expected<WriteMark, Error> Connection::write_mark() {
  // The data version moves only for commits of other connections, so the change count is needed
  // beside it for this one's writes.
  auto version = cached_int64("PRAGMA data_version");
  if (!version) return std::unexpected(std::move(version.error()));
  return WriteMark{total_changes(), *version};
}

// ---- Transaction ----

std::expected<Transaction, Error> Transaction::begin(Connection& connection) {
  // Takes no lock yet; the first read or write does.
  auto stmt = connection.cached("BEGIN DEFERRED");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto done = stmt->run(); !done) return std::unexpected(std::move(done.error()));
  return Transaction(&connection);
}

std::expected<Transaction, Error> Transaction::begin_immediate(Connection& connection) {
  // Waits up to the busy timeout for another writer, then fails without a transaction to undo.
  auto stmt = connection.cached("BEGIN IMMEDIATE");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto done = stmt->run(); !done) return std::unexpected(std::move(done.error()));
  return Transaction(&connection);
}

Transaction::~Transaction() {
  if (connection_ != nullptr) connection_->rollback_if_open();
}

std::expected<void, Error> Transaction::commit() {
  // The guard lets go first, so its destructor does nothing afterwards, whatever the outcome. Call
  // this once, and not after rollback(), since the pointer is then null.
  Connection* c = std::exchange(connection_, nullptr);
  auto stmt = c->cached("COMMIT");
  std::expected<void, Error> result;
  if (!stmt) {
    result = std::unexpected(std::move(stmt.error()));
  } else {
    result = stmt->run();
  }
  // A COMMIT refused as busy leaves the transaction open, and the connection would carry it into
  // its next use.
  if (!result) c->rollback_if_open();
  return result;
}

void Transaction::rollback() {
  // After a commit or an earlier rollback the pointer is null and nothing happens.
  if (Connection* c = std::exchange(connection_, nullptr)) c->rollback_if_open();
}

}  // namespace tarno::core::storage::sqlite
