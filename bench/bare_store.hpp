#pragma once
// The reference side of the benchmarks that write through the store: a
// bare SQLite connection to a file the store created, with the store's
// pragmas, running one prepared statement per transaction.
#include <sqlite3.h>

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

}  // namespace tarno::bench
