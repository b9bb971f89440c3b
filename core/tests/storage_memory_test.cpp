// SQLite on the daemon's memory settings: large blocks from the spare block,
// statement journals held in memory, and the block of the last journal kept
// for the next statement. Alone in its program, since SQLite takes these
// settings only before it starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/storage/sqlite.hpp"
#include "tarno/core/storage/memory.hpp"
#include "tarno/platform/memory.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

using tarno::core::storage::sqlite::Connection;
using tarno::core::storage::sqlite::Transaction;

constexpr int kRows = 400;
constexpr std::size_t kText = 4'000;

std::string text_of(int round, int row) { return std::string(kText, static_cast<char>('a' + (round + row) % 26)); }

// Statements inside transactions on a table with a trigger, each journaled,
// one after the other: small journals and ones past a MiB, every other one
// undone halfway by a constraint. Each undone statement leaves the rows as
// the one before it wrote them, whichever journal's block it was given.
TEST(StorageMemory, StatementsUndoneHalfwayLeaveWhatTheStatementBeforeWrote) {
  if (!tarno::platform::kKnowsBlockSizes) GTEST_SKIP() << "the C library tells no block sizes";
  ASSERT_TRUE(tarno::core::storage::use_spare_blocks());
  ASSERT_TRUE(tarno::core::storage::hold_statement_journals());
  tarno::testing::TempDir dir;
  auto opened = Connection::open(dir / "memory.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
  ASSERT_TRUE(opened) << opened.error().message();
  Connection& db = *opened;
  ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE(
      db.exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT NOT NULL CHECK(length(v) <= 4000));"
              "CREATE TABLE seen(k INTEGER);"
              "CREATE TRIGGER t_seen AFTER UPDATE ON t BEGIN INSERT INTO seen VALUES(new.k); END;"));
  for (int row = 1; row <= kRows; ++row) {
    auto insert = db.cached("INSERT INTO t VALUES(?1, ?2)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_int64(1, row));
    // Bound as it is, not copied: it lives until the run.
    const std::string text = text_of(0, row);
    ASSERT_TRUE(insert->bind_text(2, text));
    ASSERT_TRUE(insert->run());
  }

  // Rows 1..reach take round's text; with `fails`, row `reach` is too long
  // and the statement is undone.
  auto update = [&](int round, int reach, bool fails) {
    auto stmt = db.prepare("UPDATE t SET v = CASE WHEN k = ?3 AND ?4 THEN ?2 || 'x' ELSE ?2 END WHERE k <= ?3");
    EXPECT_TRUE(stmt);
    const std::string text = text_of(round, 0);
    EXPECT_TRUE(stmt->bind_text(2, text));
    EXPECT_TRUE(stmt->bind_int64(3, reach));
    EXPECT_TRUE(stmt->bind_int64(4, fails ? 1 : 0));
    return stmt->run().has_value();
  };
  std::vector<int> written(kRows + 1, 0);
  const int reaches[] = {3, kRows, 2, kRows, kRows / 2, 1, kRows, 5};
  for (int round = 1; round <= 8; ++round) {
    auto tx = Transaction::begin_immediate(db);
    ASSERT_TRUE(tx);
    const int reach = reaches[round - 1];
    ASSERT_TRUE(update(round, reach, false)) << round;
    for (int row = 1; row <= reach; ++row) written[row] = round;
    // Undone over a reach of its own, the next round's size.
    EXPECT_FALSE(update(round + 100, reaches[round % 8], true)) << round;
    ASSERT_TRUE(tx->commit());
  }
  for (int row = 1; row <= kRows; ++row) {
    auto stmt = db.prepare("SELECT v FROM t WHERE k = ?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_int64(1, row));
    ASSERT_TRUE(*stmt->step());
    const std::string expected = written[row] ? text_of(written[row], 0) : text_of(0, row);
    EXPECT_EQ(*stmt->text(0), expected) << row;
  }
}

}  // namespace
