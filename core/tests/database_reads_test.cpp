// Read runs against PostgreSQL and MariaDB servers the test starts and
// SQLite files it makes: a run past its time limit and a result cut short
// both stop on the server, writes are refused by the engines themselves
// (whatever the statement check would have said), statement errors carry
// their details, and slot connections are kept and replaced.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tarno/core/database/engines.hpp"
#include "tarno/core/database/query.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/testing/mariadb.hpp"
#include "tarno/testing/postgres.hpp"
#include "tarno/testing/test_ca.hpp"

namespace tarno::core::database {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarno::testing::Mariadb;
using tarno::testing::Postgres;

constexpr std::string_view kPassword = "reads-test-password";

#define SKIP_WITHOUT(x) \
  if (!(x)) GTEST_SKIP() << (x).error()

struct Outcome {
  std::optional<protocol::RpcError> error;
  nlohmann::json page;
  std::chrono::steady_clock::duration took{};
};

class DatabaseReads : public ::testing::Test {
 protected:
  static DatabaseRoute postgres_route(const Postgres& pg) {
    DatabaseRoute route;
    route.profile.engine = DatabaseEngine::postgresql;
    route.profile.address = "127.0.0.1";
    route.profile.port = pg.port();
    route.profile.username = "postgres";
    route.profile.database = "postgres";
    route.password.emplace(std::string(kPassword));
    return route;
  }
  static DatabaseRoute mysql_route(const Mariadb& db) {
    DatabaseRoute route;
    route.profile.engine = DatabaseEngine::mysql;
    route.profile.address = "127.0.0.1";
    route.profile.port = db.port();
    route.profile.username = "tarno";
    route.profile.database = "app";
    route.profile.tls = true;
    route.password.emplace(std::string(kPassword));
    return route;
  }

  Outcome read(const DatabaseRoute& route, const std::string& sql, bool user = true, std::chrono::seconds limit = 120s,
               std::shared_ptr<Query> query = nullptr) {
    if (!query) query = Query::with_limits(kernel::CancellationToken(), 5000, 4'194'304);
    const auto began = std::chrono::steady_clock::now();
    auto outcome = runtime.run_until(database::read(route, sql, query, user, limit));
    Outcome run;
    run.took = std::chrono::steady_clock::now() - began;
    if (!outcome) run.error = outcome.error();
    query->finish(run.error);
    run.page = query->poll(0);
    return run;
  }

  // Whether `check` holds within a second.
  template <class F>
  static bool within_a_second(F check) {
    for (auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) {
      if (check()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return check();
  }

  kernel::Runtime runtime{{.workers = 2}};
  tarno::testing::TempDir dir;
};

TEST_F(DatabaseReads, PostgresStatementsStopOnTheServerAtTheirDeadlineAndWhenCutShort) {
  auto pg = Postgres::start(std::string(kPassword));
  SKIP_WITHOUT(pg);
  const auto route = postgres_route(**pg);
  // Fails with a division by zero while the statement still runs.
  const auto gone = [&](const std::string& sql) {
    return (*pg)->sql("SELECT 1/(CASE WHEN count(*) > 0 THEN 0 ELSE 1 END) FROM pg_stat_activity WHERE query = '" +
                      sql + "' AND state = 'active'");
  };
  const Outcome late = read(route, "SELECT pg_sleep(30)", true, 1s);
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->code, "database_query_timeout");
  EXPECT_EQ(late.error->message, "The query exceeded the time limit.");
  EXPECT_LT(late.took, 4s);
  EXPECT_TRUE(within_a_second([&] { return gone("SELECT pg_sleep(30)"); }));

  // More rows than the result takes: the rest is cancelled on the server.
  const std::string many = "SELECT i, pg_sleep(CASE WHEN i > 6000 THEN 30 ELSE 0 END) FROM generate_series(1, 7000) i";
  const Outcome cut = read(route, many);
  EXPECT_FALSE(cut.error) << cut.error->debug();
  EXPECT_EQ(cut.page["total"], 5000);
  EXPECT_TRUE(cut.page["truncated"]);
  EXPECT_LT(cut.took, 10s);
  EXPECT_TRUE(within_a_second([&] { return gone(many); }));
}

TEST_F(DatabaseReads, PostgresRefusesWritesAndReportsStatementErrors) {
  auto pg = Postgres::start(std::string(kPassword));
  SKIP_WITHOUT(pg);
  ASSERT_TRUE((*pg)->sql("CREATE TABLE t(id int); INSERT INTO t VALUES (1), (2)"));
  const auto route = postgres_route(**pg);
  const struct {
    std::string sql;
    std::string sqlstate;
    nlohmann::json position;
  } refusals[] = {
      // Refused by the prepare step before any of it runs.
      {"SELECT 1; DELETE FROM t", "42601", nullptr},
      // Inside the read-only transaction.
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "25006", nullptr},
      {"DELETE FROM t", "25006", nullptr},
      {"SELECT * FROM nowhere", "42P01", 15},
      {"SELECT 1 +", "42601", 11},
  };
  for (const auto& refusal : refusals) {
    const Outcome run = read(route, refusal.sql);
    ASSERT_TRUE(run.error) << refusal.sql;
    EXPECT_EQ(run.error->code, "database_query") << refusal.sql;
    EXPECT_EQ(run.error->data["sqlstate"], refusal.sqlstate) << refusal.sql << " " << run.error->message;
    EXPECT_EQ(run.error->data["position"], refusal.position) << refusal.sql;
  }
  const Outcome count = read(route, "SELECT count(*) FROM t");
  EXPECT_EQ(count.page["rows"], nlohmann::json::parse(R"([["2"]])"));
  // The daemon's own reads run outside a transaction and are not prepared.
  EXPECT_FALSE(read(route, "SELECT 1; SELECT 2", false).error);

  // The slot keeps its connection; one the server closed is replaced.
  const std::string pid = read(route, "SELECT pg_backend_pid()").page["rows"][0][0];
  EXPECT_EQ(read(route, "SELECT pg_backend_pid()").page["rows"][0][0], pid);
  ASSERT_TRUE((*pg)->sql("SELECT pg_terminate_backend(" + pid + ")"));
  std::this_thread::sleep_for(200ms);
  const Outcome again = read(route, "SELECT pg_backend_pid()");
  ASSERT_FALSE(again.error) << again.error->debug();
  EXPECT_NE(again.page["rows"][0][0], pid);
}

TEST_F(DatabaseReads, MariadbStatementsAreKilledAtTheirDeadlineAndWritesRefused) {
  tarno::testing::TempDir ca_dir;
  auto ca = tarno::testing::TestCa::create(ca_dir.path(), "reads-ca");
  ASSERT_TRUE(ca) << ca.error();
  auto certificate = ca->issue(ca_dir.path(), "server");
  ASSERT_TRUE(certificate) << certificate.error();
  auto db = Mariadb::start(std::string(kPassword), *certificate);
  SKIP_WITHOUT(db);
  ::setenv("SSL_CERT_FILE", ca->root().c_str(), 1);
  ASSERT_TRUE((*db)->sql("CREATE TABLE app.t(id INT) ENGINE=InnoDB; INSERT INTO app.t VALUES (1), (2)"));
  const auto route = mysql_route(**db);
  const auto gone = [&] {
    return (*db)->sql(
        "SELECT IF((SELECT COUNT(*) FROM information_schema.processlist WHERE info = 'SELECT SLEEP(30)') > 0, "
        "(SELECT 1 UNION SELECT 2), 0)");
  };
  const Outcome late = read(route, "SELECT SLEEP(30)", true, 1s);
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->code, "database_query_timeout");
  EXPECT_LT(late.took, 4s);
  EXPECT_TRUE(within_a_second(gone));

  for (const std::string sql : {"DELETE FROM t", "INSERT INTO t VALUES (3)"}) {
    const Outcome run = read(route, sql);
    ASSERT_TRUE(run.error) << sql;
    EXPECT_EQ(run.error->code, "database_query") << sql;
    EXPECT_EQ(run.error->data["server_code"], 1792) << run.error->message;
  }
  const Outcome count = read(route, "SELECT COUNT(*) FROM t");
  ASSERT_FALSE(count.error) << count.error->debug();
  EXPECT_EQ(count.page["rows"], nlohmann::json::parse(R"([["2"]])"));
  // A statement without a result set still reports its (empty) columns.
  const Outcome none = read(route, "DO 1");
  EXPECT_FALSE(none.error);
  EXPECT_EQ(none.page["columns"], nlohmann::json::array());
  // The kept connection is reset between user statements.
  EXPECT_EQ(read(route, "SELECT @x := 5").page["rows"][0][0], "5");
  EXPECT_TRUE(read(route, "SELECT @x").page["rows"][0][0].is_null());
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(DatabaseReads, SqliteReadsRefuseWritesAndStopWhenCancelledOrLate) {
  const fs::path file = dir / "app.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE t(id INTEGER, v); INSERT INTO t VALUES (1, 3.0), (2, 0.1), (3, x'00ff'), (4, NULL)",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::ofstream(dir / "text.txt") << "not a database at all, just some words of text";
  DatabaseRoute route;
  route.profile.engine = DatabaseEngine::sqlite;
  route.profile.file = file.string();

  const Outcome values = read(route, "SELECT id, v FROM t ORDER BY id");
  ASSERT_FALSE(values.error) << values.error->debug();
  EXPECT_EQ(values.page["rows"], nlohmann::json::parse(R"([["1","3"],["2","0.1"],["3","0x00ff"],["4",null]])"));
  const struct {
    std::string file;
    std::string sql;
    std::string code;
  } refusals[] = {
      {file.string(), "DELETE FROM t", "database_read_only"},
      {file.string(), "SELECT * FROM t WHERE id = ?", "database_query"},
      {file.string(), "SELECT * FROM nowhere", "database_query"},
      {dir.path().string(), "SELECT 1", "database_file"},
      {(dir / "missing.db").string(), "SELECT 1", "database_file"},
      {(dir / "text.txt").string(), "SELECT 1 FROM sqlite_schema", "database_query"},
  };
  for (const auto& refusal : refusals) {
    DatabaseRoute other = route;
    other.profile.file = refusal.file;
    const Outcome run = read(other, refusal.sql);
    ASSERT_TRUE(run.error) << refusal.sql;
    EXPECT_EQ(run.error->code, refusal.code) << refusal.sql << ": " << run.error->message;
  }

  const std::string forever = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  const Outcome late = read(route, forever, true, 1s);
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->code, "database_query_timeout");
  EXPECT_LT(late.took, 3s);
  kernel::CancellationToken token;
  auto query = Query::with_limits(token, 5000, 4'194'304);
  std::thread canceller([token] {
    std::this_thread::sleep_for(300ms);
    token.cancel();
  });
  const Outcome cancelled = read(route, forever, true, 120s, query);
  canceller.join();
  EXPECT_FALSE(cancelled.error);
  EXPECT_EQ(cancelled.page["status"], "cancelled");
  EXPECT_LT(cancelled.took, 3s);
}

}  // namespace
}  // namespace tarno::core::database
