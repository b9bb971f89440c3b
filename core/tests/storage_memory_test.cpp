// SQLite on the daemon's memory settings: large blocks from the spare block,
// statement journals held in memory, the block of the last journal kept
// for the next statement, and no count of the memory it holds. Alone in its program, since SQLite takes these
// settings only before it starts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <string>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "../src/storage/sqlite.hpp"
#include "tarno/core/storage/memory.hpp"
#include "tarno/platform/memory.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

using tarno::core::storage::sqlite::Connection;
using tarno::core::storage::sqlite::Transaction;

// SQLite takes its memory settings once, before it starts, so every case
// of the program shares them.
struct Settings {
  bool spare_blocks = false;
  bool journals_held = false;
  bool uncounted = false;
};

const Settings& settings() {
  // In the daemon's order; a braced list runs them left to right.
  static const Settings s{tarno::core::storage::use_spare_blocks(), tarno::core::storage::hold_statement_journals(),
                          tarno::core::storage::count_no_memory()};
  return s;
}

bool configured() { return settings().spare_blocks && settings().journals_held && settings().uncounted; }

constexpr int kRows = 400;
constexpr std::size_t kText = 4'000;

std::string text_of(int round, int row) { return std::string(kText, static_cast<char>('a' + (round + row) % 26)); }

// Statements inside transactions on a table with a trigger, each journaled,
// one after the other: small journals and ones past a MiB, every other one
// undone halfway by a constraint. Each undone statement leaves the rows as
// the one before it wrote them, whichever journal's block it was given.
TEST(StorageMemory, StatementsUndoneHalfwayLeaveWhatTheStatementBeforeWrote) {
  if (!tarno::platform::kKnowsBlockSizes) GTEST_SKIP() << "the C library tells no block sizes";
  ASSERT_TRUE(configured());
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

// The block kept from the last statement journal, asked for through
// SQLite's own calls: a request it cannot hold gets a block that holds it,
// one it holds gets the kept block, wherever the C library takes large
// blocks from (their own mappings, rounded up to pages, or the heap, at the
// size asked for).
TEST(StorageMemory, AKeptJournalBlockServesOnlyTheRequestsItHolds) {
  if (!tarno::platform::kKnowsBlockSizes) GTEST_SKIP() << "the C library tells no block sizes";
  ASSERT_TRUE(configured());
  constexpr std::uint64_t kHeld = tarno::core::storage::kStatementJournalHeld;
  struct Case {
    std::uint64_t kept;
    std::uint64_t asked;
  };
  const Case cases[] = {{kHeld + 1, kHeld + 64}, {kHeld + 64, kHeld + 1}, {kHeld + 64, kHeld + 64}};
  for (const int threshold : {128 << 10, 16 << 20}) {
#if defined(__GLIBC__)
    // The sanitizers' allocator has no thresholds: its blocks are the size asked.
    (void)::mallopt(M_MMAP_THRESHOLD, threshold);
#endif
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "threshold " << threshold << ", kept " << c.kept << ", asked " << c.asked);
      // Takes whatever block is kept, so that the next one freed is.
      void* taken = sqlite3_malloc64(kHeld + 1);
      ASSERT_NE(taken, nullptr);
      void* kept = sqlite3_malloc64(c.kept);
      ASSERT_NE(kept, nullptr);
      const std::uint64_t room = sqlite3_msize(kept);
      ASSERT_GE(room, c.kept);
      sqlite3_free(kept);
      void* given = sqlite3_malloc64(c.asked);
      ASSERT_NE(given, nullptr);
      EXPECT_GE(sqlite3_msize(given), c.asked);
      // A block of its own may well lie where the kept one was freed.
      if (room >= c.asked) {
        EXPECT_EQ(given, kept) << "room " << room;
      }
      if (sqlite3_msize(given) >= c.asked) std::memset(given, 0x5a, c.asked);
      sqlite3_free(given);
      sqlite3_free(taken);
    }
  }
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
#endif
}

// Pages of a block, from `from` bytes in to its end, that are in memory.
std::size_t resident_pages(void* block, std::size_t from, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = (reinterpret_cast<std::uintptr_t>(block) + from + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(page - 1);
  if (end <= start) return 0;
  std::vector<unsigned char> in((end - start) / page);
  if (::mincore(reinterpret_cast<void*>(start), end - start, in.data()) != 0) return SIZE_MAX;
  std::size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// A kept journal block keeps its first MiB in memory and no more, after
// journals short and long in any order: one that wrote past the MiB has
// those pages given back when it ends, also after shorter ones that left it
// alone.
TEST(StorageMemory, AKeptJournalBlockHoldsNoMoreThanItsFirstMiBAfterAnyJournal) {
  if (!tarno::platform::kKnowsBlockSizes) GTEST_SKIP() << "the C library tells no block sizes";
  ASSERT_TRUE(configured());
  constexpr std::size_t kHeld = tarno::core::storage::kStatementJournalHeld;
  constexpr std::size_t kKept = 1 << 20;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Whatever block was kept before is taken first, so that ours is the one kept.
  void* taken = sqlite3_malloc64(kHeld + 8);
  ASSERT_NE(taken, nullptr);
  void* block = sqlite3_malloc64(kHeld + 8);
  ASSERT_NE(block, nullptr);
  const std::size_t size = static_cast<std::size_t>(sqlite3_msize(block));
  // Bytes a journal writes from the start of the block, one use after another.
  const std::size_t writes[] = {kHeld, 2 * page, 100, kKept + 5 * page, page, kKept - 32, kKept + 1, 64, kHeld};
  for (const std::size_t written : writes) {
    SCOPED_TRACE(::testing::Message() << "written " << written);
    std::memset(block, 0x33, written);
    sqlite3_free(block);
    EXPECT_EQ(resident_pages(block, kKept + page, size), 0u);
    void* again = sqlite3_malloc64(kHeld + 8);
    ASSERT_EQ(again, block) << "the kept block serves the next journal";
  }
  sqlite3_free(block);
  sqlite3_free(taken);
}

// With the count off, a database opened and written leaves SQLite's count
// of the memory it holds at nothing: the counting, and its lock, are gone.
TEST(StorageMemory, SqliteKeepsNoCountOfTheMemoryItHolds) {
  ASSERT_TRUE(settings().uncounted);
  tarno::testing::TempDir dir;
  auto opened = Connection::open(dir / "count.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
  ASSERT_TRUE(opened) << opened.error().message();
  Connection& db = *opened;
  ASSERT_TRUE(
      db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT NOT NULL);"
              "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 50) "
              "INSERT INTO t SELECT k, hex(randomblob(2000)) FROM n"));
  auto counted = db.query_int64("SELECT count(*) FROM t");
  ASSERT_TRUE(counted);
  ASSERT_EQ(*counted, 50);
  EXPECT_EQ(sqlite3_memory_used(), 0);
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

}  // namespace
