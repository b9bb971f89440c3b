// The connection layer under the store: the statement cache and the
// transaction guard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/storage/sqlite.hpp"

namespace {

using tarno::core::storage::sqlite::Connection;
using tarno::core::storage::sqlite::Transaction;

Connection memory() {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 100);
  EXPECT_TRUE(c);
  return std::move(*c);
}

TEST(StatementCache, SurvivesEvictionAndNestedUse) {
  Connection db = memory();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a INTEGER)"));
  // More texts than the cache holds; the oldest are prepared again later.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) {
      auto stmt = db.cached("INSERT INTO t VALUES(" + std::to_string(i) + ")");
      ASSERT_TRUE(stmt) << stmt.error().message();
      ASSERT_TRUE(stmt->run());
    }
  }
  EXPECT_EQ(*db.query_int64("SELECT count(*) FROM t"), 200);

  // The same text in use twice at once: the second user gets its own statement.
  auto outer = db.cached("SELECT a FROM t ORDER BY a");
  ASSERT_TRUE(outer);
  ASSERT_TRUE(*outer->step());
  auto inner = db.cached("SELECT a FROM t ORDER BY a");
  ASSERT_TRUE(inner);
  EXPECT_NE(outer->get(), inner->get());
  ASSERT_TRUE(*inner->step());
  EXPECT_EQ(*outer->int64(0), *inner->int64(0));
  // The outer walk kept its place: rows run 0, 0, 1, 1, ...
  ASSERT_TRUE(*outer->step());
  ASSERT_TRUE(*outer->step());
  EXPECT_EQ(*outer->int64(0), 1);
}

TEST(StatementCache, AStatementComesBackResetAndUnbound) {
  Connection db = memory();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a TEXT); INSERT INTO t VALUES('x')"));
  {
    auto stmt = db.cached("SELECT count(*) FROM t WHERE a=?1");
    ASSERT_TRUE(stmt->bind_text(1, "x"));
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->int64(0), 1);
  }
  auto again = db.cached("SELECT count(*) FROM t WHERE a=?1");
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(*again->int64(0), 0);  // ?1 is NULL again
}

TEST(Transaction, RollsBackUnlessCommitted) {
  Connection db = memory();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a INTEGER)"));
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES(1)"));
    EXPECT_TRUE(db.in_transaction());
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(*db.query_int64("SELECT count(*) FROM t"), 0);
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(*db.query_int64("SELECT count(*) FROM t"), 1);
  // A text column read as an integer is refused, not converted.
  ASSERT_TRUE(db.exec("CREATE TABLE s(v); INSERT INTO s VALUES('12')"));
  auto stmt = db.prepare("SELECT v FROM s");
  ASSERT_TRUE(*stmt->step());
  EXPECT_FALSE(stmt->int64(0));
  EXPECT_EQ(*stmt->text(0), "12");
  EXPECT_FALSE(stmt->blob(0));
}

}  // namespace
