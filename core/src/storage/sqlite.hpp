#pragma once
// A thin layer over one SQLite connection: statements bound and stepped with
// error values instead of status codes, a per-connection cache of prepared
// statements, and a transaction guard that rolls back whatever it did not
// commit. Not thread-safe: the store hands each connection to one user at a
// time behind its own mutex.
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tarno/protocol/error.hpp"

namespace tarno::core::storage::sqlite {

using protocol::Error;

// A prepared statement in use. A cached one goes back to its cache, reset and
// with its bindings cleared, when the object is dropped; an uncached one is
// finalized.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* get() const { return stmt_; }

  // Parameters are 1-based, as in the SQL text (?1, ?2, ...).
  std::expected<void, Error> bind_text(int index, std::string_view text);
  std::expected<void, Error> bind_blob(int index, std::string_view bytes);
  std::expected<void, Error> bind_int64(int index, std::int64_t value);
  std::expected<void, Error> bind_null(int index);

  // true with a row to read, false when the statement is done.
  std::expected<bool, Error> step();
  // Steps to the end, ignoring rows.
  std::expected<void, Error> run();
  // Ready to be bound and stepped again.
  void reset();

  // Column readers that refuse a value of another storage class.
  std::expected<std::string_view, Error> text(int column) const;
  std::expected<std::string_view, Error> blob(int column) const;
  std::expected<std::int64_t, Error> int64(int column) const;
  int type(int column) const { return sqlite3_column_type(stmt_, column); }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* busy) : db_(db), stmt_(stmt), busy_(busy) {}
  void release();
  Error failure() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* busy_ = nullptr;  // the cache entry's flag; null for an uncached statement
};

// This connection's change count and the database's data version. While
// both are as a mark took them, no statement of this connection and no
// commit of another has happened since, so what was read then still holds.
struct WriteMark {
  std::int64_t changes = 0;
  std::int64_t data_version = 0;
  friend bool operator==(const WriteMark&, const WriteMark&) = default;
};

class Connection {
 public:
  // Opens with the given SQLITE_OPEN_* flags (NOMUTEX and extended result
  // codes are always added) and sets the busy timeout.
  static std::expected<Connection, Error> open(const std::filesystem::path& path, int flags, int busy_timeout_ms);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }

  // Runs one or more statements without parameters.
  std::expected<void, Error> exec(const char* sql);
  // A statement kept prepared in this connection's cache.
  std::expected<Statement, Error> cached(std::string_view sql);
  // A statement prepared for this use alone.
  std::expected<Statement, Error> prepare(std::string_view sql);

  bool in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
  // "ROLLBACK" when a transaction is open; its own failure is of no use to anyone.
  void rollback_if_open();

  // The connection's last error as an error value.
  Error error() const;
  int extended_code() const { return sqlite3_extended_errcode(db_); }
  std::int64_t changes() const { return sqlite3_changes64(db_); }
  // Rows changed through this connection since it opened, rolled back ones included.
  std::int64_t total_changes() const { return sqlite3_total_changes64(db_); }
  // Where this connection's writes and the database stand now.
  std::expected<WriteMark, Error> write_mark();

  // Single-row conveniences.
  std::expected<std::int64_t, Error> query_int64(std::string_view sql);
  // The same through the statement cache, for statements run again and again.
  std::expected<std::int64_t, Error> cached_int64(std::string_view sql);

 private:
  friend class Statement;
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
    std::list<std::string>::iterator age;
  };
  void close();

  sqlite3* db_ = nullptr;
  // Keyed by the SQL text; `ages_` holds the texts, oldest use first.
  std::unordered_map<std::string_view, Entry> cache_;
  std::list<std::string> ages_;
};

// One writer transaction: "BEGIN DEFERRED" on creation, "COMMIT" on commit(),
// and "ROLLBACK" on every other way out while the connection is still inside
// a transaction.
class Transaction {
 public:
  static std::expected<Transaction, Error> begin(Connection& connection);
  // With the write lock taken at once, so that what it reads first is
  // already what its writes see.
  static std::expected<Transaction, Error> begin_immediate(Connection& connection);
  Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  std::expected<void, Error> commit();
  // Ends the transaction without keeping anything.
  void rollback();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

}  // namespace tarno::core::storage::sqlite
