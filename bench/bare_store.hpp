#pragma once
// The reference side of the benchmarks that write through the store: a
// bare SQLite connection to a file the store created, with the store's
// pragmas, running one prepared statement per transaction.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "tarno/core/storage/store.hpp"

namespace tarno::bench {

class BareStore {
 public:
  // Creates the file with the store's schema, then opens it bare with
  // `pragmas` run after the store's own and `statement` prepared; error()
  // tells when that failed. The transactions begin as `begin` says.
  BareStore(const std::filesystem::path& path, std::string_view statement, const std::string& pragmas = "",
            const char* begin = "BEGIN DEFERRED") {
    if (!core::storage::Store::open(path)) {
      error_ = "no bare database";
      return;
    }
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db_, 3000);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr);
    if (!pragmas.empty()) sqlite3_exec(db_, pragmas.c_str(), nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, begin, -1, &begin_, nullptr);
    sqlite3_prepare_v2(db_, statement.data(), static_cast<int>(statement.size()), &statement_, nullptr);
    sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr);
    if (!begin_ || !statement_ || !commit_) error_ = sqlite3_errmsg(db_);
  }
  ~BareStore() {
    sqlite3_finalize(begin_);
    sqlite3_finalize(statement_);
    sqlite3_finalize(commit_);
    sqlite3_close(db_);
  }
  BareStore(const BareStore&) = delete;
  BareStore& operator=(const BareStore&) = delete;

  const std::string& error() const { return error_; }
  // Runs `sql` outside the prepared transaction, to fill the file first.
  bool exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error_ = sqlite3_errmsg(db_);
    return false;
  }
  // The prepared statement, to bind before each run().
  sqlite3_stmt* statement() const { return statement_; }
  // One transaction around the bound statement; false with error() set
  // when a step failed.
  bool run() {
    if (step(begin_) && step(statement_) && step(commit_)) return true;
    error_ = sqlite3_errmsg(db_);
    return false;
  }
  // One transaction around `count` runs of the statement, each bound by
  // `bind(statement(), i)` first; false with error() set when a step failed.
  template <class Bind>
  bool run_each(int count, Bind bind) {
    bool ok = step(begin_);
    for (int i = 0; ok && i < count; ++i) {
      bind(statement_, i);
      ok = step(statement_);
    }
    if (ok && step(commit_)) return true;
    error_ = sqlite3_errmsg(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }

 private:
  static bool step(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  std::string error_;
};

// Agents' audit records as the store keeps them once 1,000 are kept: each
// new one takes the place of the oldest. For the bare side of the benches
// whose calls write one: `kReuseOldest` with the record's id bound to ?1 and
// its text to ?2.
struct AuditRecords {
  static constexpr std::string_view kReuseOldest =
      "UPDATE OR IGNORE metadata SET id=?1, data=?2 WHERE rowid=(SELECT rowid FROM metadata WHERE kind='audit' "
      "ORDER BY id LIMIT 1) AND id<?1";
  static constexpr int kKept = 1000;

  std::string text;
  std::uint64_t next = 0;

  explicit AuditRecords(std::string_view method)
      : text(R"({"client_id":"5b0e7f52-8c1d-4e39-9a57-2f6d1c0b9e44","duration_ms":0,"id":"","method":")" +
             std::string(method) +
             R"(","outcome":"ok","target":"6f1c2d3e-4b5a-4978-8e6d-5c4b3a291807","timestamp_us":1798640000000000})") {}

  // Ids in the store's form, each later than the one before.
  std::string next_id() {
    char id[64];
    std::snprintf(id, sizeof id, "%020llu-0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a",
                  static_cast<unsigned long long>(1798640000000000ull + next++));
    return id;
  }

  // The SQL that fills a file with the kept records.
  std::string fill() {
    std::string sql = "BEGIN;";
    for (int i = 0; i < kKept; ++i)
      sql += "INSERT INTO metadata(kind,id,data) VALUES('audit','" + next_id() + "','" + text + "');";
    return sql + "COMMIT;";
  }

  // Binds the next record to kReuseOldest.
  void bind(sqlite3_stmt* stmt) {
    const std::string key = next_id();
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
};

}  // namespace tarno::bench
