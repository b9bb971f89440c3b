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

#include "tarno/testing/eventually.hpp"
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

// The servers are started with this password and both route helpers log in with it, so the two
// sides cannot drift apart.
constexpr std::string_view kPassword = "reads-test-password";

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: after it
// the test body may dereference `x`. The statement ends with the caller's semicolon.
#define SKIP_WITHOUT(x) \
  if (!(x)) GTEST_SKIP() << (x).error()

// What one run left behind. `error` is what the read itself returned, `page` the first page polled
// after the query was finished. A cancelled run leaves `error` empty and shows only in the page's
// status.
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
  // TLS is on, so a test has to point SSL_CERT_FILE at the CA that issued the server's certificate
  // before its first read over this route.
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

  // Takes one read through its whole life on the calling thread: run it to its end, finish the
  // query with its error, then poll from row 0. Statements go straight to `database::read` without
  // `editor::validate_query`, so a refused write seen here was refused further down. Pass `query`
  // only to hold its token; otherwise a fresh one takes up to 5,000 rows and 4 MiB.
  Outcome read(const DatabaseRoute& route, const std::string& sql, bool user = true, std::chrono::seconds limit = 120s,
               std::shared_ptr<Query> query = nullptr) {
    if (!query) query = Query::with_limits(kernel::CancellationToken(), 5000, 4'194'304);
    const auto began = std::chrono::steady_clock::now();
    auto outcome = runtime.run_until(database::read(route, sql, query, user, limit));
    Outcome run;
    run.took = std::chrono::steady_clock::now() - began;
    if (!outcome) run.error = outcome.error();
    // Finish comes before the poll, so that the page carries the final status and not that of a
    // running query.
    query->finish(run.error);
    run.page = query->poll(0);
    return run;
  }

  // Whether `check` holds within a second.
  template <class F>
  static bool within_a_second(F check) {
    // Asks again every 50 ms. The check after the loop counts a condition that came true during
    // the last sleep.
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
    // With no such statement the CASE gives 1 and 1/1 succeeds; with one or more it gives 0 and
    // the division makes `sql` fail. The checking statement does not find itself, since its own
    // text is longer than the one compared. `sql` is pasted into a quoted literal, so it must hold
    // no single quote.
    return (*pg)->sql("SELECT 1/(CASE WHEN count(*) > 0 THEN 0 ELSE 1 END) FROM pg_stat_activity WHERE query = '" +
                      sql + "' AND state = 'active'");
  };
  // The statement sleeps 30 s against a limit of 1 s, so a return within 4 s shows that the read
  // did not wait for it.
  const Outcome late = read(route, "SELECT pg_sleep(30)", true, 1s);
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->code, "database_query_timeout");
  EXPECT_EQ(late.error->message, "The query exceeded the time limit.");
  EXPECT_LT(late.took, 4s);
  EXPECT_TRUE(within_a_second([&] { return gone("SELECT pg_sleep(30)"); }));

  // More rows than the result takes: the rest is cancelled on the server.
  const std::string many = "SELECT i, pg_sleep(CASE WHEN i > 6000 THEN 30 ELSE 0 END) FROM generate_series(1, 7000) i";
  // The first 6,000 rows come without a wait and each of the last 1,000 sleeps 30 s. The result is
  // full at 5,000, so the read ends quickly only if it stops there and does not fetch the
  // remainder.
  const Outcome cut = read(route, many);
  // A result cut at its row limit is a success; only `truncated` tells that rows are missing.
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
  // `position` counts characters from 1: in `SELECT * FROM nowhere` the table name starts at 15,
  // and `SELECT 1 +` has 10 characters, so its error lies at the end of the input, 11. It is null
  // where the error points at no place in the text.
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
  // Both rows are still there, so none of the refused DELETE forms took effect. Values arrive as
  // text, hence "2" and not 2.
  const Outcome count = read(route, "SELECT count(*) FROM t");
  EXPECT_EQ(count.page["rows"], nlohmann::json::parse(R"([["2"]])"));
  // The daemon's own reads run outside a transaction and are not prepared.
  EXPECT_FALSE(read(route, "SELECT 1; SELECT 2", false).error);

  // The slot keeps its connection; one the server closed is replaced.
  const std::string pid = read(route, "SELECT pg_backend_pid()").page["rows"][0][0];
  // The same backend pid twice means that both reads went over one server connection.
  EXPECT_EQ(read(route, "SELECT pg_backend_pid()").page["rows"][0][0], pid);
  // The server's own wait: the backend is gone when this returns.
  ASSERT_TRUE((*pg)->sql("SELECT pg_terminate_backend(" + pid + ", 30000)"));
  // The caller sees no error from the dead connection: the read succeeds at once on a new backend,
  // which the changed pid proves.
  const Outcome again = read(route, "SELECT pg_backend_pid()");
  ASSERT_FALSE(again.error) << again.error->debug();
  EXPECT_NE(again.page["rows"][0][0], pid);
}

// A refused connect is told by the server's SQLSTATE, or by the step the
// client was in, never by the words of the server's message: the same in
// German, and whatever a role's name holds.
TEST_F(DatabaseReads, PostgresConnectFailuresAreToldByTheirCodeInEveryLanguage) {
  // The certificate serves the TLS cases below. The client has to trust its CA, or those would
  // fail in the handshake before the server could refuse the login.
  tarno::testing::TempDir ca_dir;
  auto ca = tarno::testing::TestCa::create(ca_dir.path(), "connect-ca");
  ASSERT_TRUE(ca) << ca.error();
  auto certificate = ca->issue(ca_dir.path(), "server");
  ASSERT_TRUE(certificate) << certificate.error();
  ::setenv("SSL_CERT_FILE", ca->root().c_str(), 1);
  // One login that must fail. `password` without a value means a route with no password at all,
  // which differs from a wrong one.
  struct Case {
    const char* what;
    std::string username;
    std::string database;
    std::optional<std::string> password;
    bool tls;
    std::string code;
    std::string message;
  };
  const std::string auth = "Database authentication failed.";
  const std::string pw(kPassword);
  // The two ghost roles are never created. `database_ghost` puts the word "database" into the
  // server's message, so telling failures apart by words could take it for a missing database.
  // `capped` has the right password, because its connection limit is what must refuse it.
  const Case cases[] = {
      {"wrong password", "postgres", "postgres", "wrong", false, "database_auth", auth},
      {"wrong password over TLS", "postgres", "postgres", "wrong", true, "database_auth", auth},
      {"no password", "postgres", "postgres", std::nullopt, false, "database_auth", auth},
      {"missing database", "postgres", "nowhere", pw, false, "database_missing", "The database does not exist."},
      {"missing role", "ghost", "postgres", std::nullopt, false, "database_auth", auth},
      {"missing role named for a database", "database_ghost", "postgres", std::nullopt, false, "database_auth", auth},
      {"pg_hba refusal", "plain_refused", "postgres", pw, false, "database_auth", auth},
      {"pg_hba refusal over TLS", "tls_refused", "postgres", pw, true, "database_auth", auth},
      {"too many connections", "capped", "postgres", pw, false, "database_connect",
       "The server rejected the connection."},
  };
  for (const std::string locale : {"", "de_DE"}) {
    // `trust` lets the ghost roles past the password step, so the missing role itself is what the
    // server reports. A `host` line matches with or without TLS and `hostssl` only with it, which
    // is why `tls_refused` has to connect over TLS.
    Postgres::Setup setup{
        .certificate = *certificate,
        .hba = {"host all ghost,database_ghost 127.0.0.1/32 trust", "host all plain_refused 127.0.0.1/32 reject",
                "hostssl all tls_refused 127.0.0.1/32 reject"},
        .messages_locale = locale};
    auto pg = Postgres::start(pw, setup);
    // The server with default messages has already started by now, so a German one that does not
    // start is a failure and not a skip. ADD_FAILURE does not leave the function; `continue` keeps
    // the empty `pg` from being used.
    if (!pg && !locale.empty()) {
      ADD_FAILURE() << "no server speaking " << locale << ": " << pg.error();
      continue;
    }
    SKIP_WITHOUT(pg);
    // The refused roles exist and have the right password, which leaves pg_hba as the only reason
    // to turn them away.
    ASSERT_TRUE((*pg)->sql("CREATE ROLE plain_refused LOGIN PASSWORD '" + pw + "'; CREATE ROLE tls_refused LOGIN " +
                           "PASSWORD '" + pw + "'; CREATE ROLE capped LOGIN CONNECTION LIMIT 0 PASSWORD '" + pw + "'"));
    for (const auto& c : cases) {
      DatabaseRoute route = postgres_route(**pg);
      route.profile.username = c.username;
      route.profile.database = c.database;
      route.profile.tls = c.tls;
      // The helper has filled in the good password. It is cleared first so that the cases without
      // one really send none.
      route.password.reset();
      if (c.password) route.password.emplace(*c.password);
      auto probed = runtime.run_until(probe(route));
      ASSERT_FALSE(probed) << c.what << " " << locale;
      EXPECT_EQ(probed.error().code, c.code) << c.what << " " << locale;
      EXPECT_EQ(probed.error().message, c.message) << c.what << " " << locale;
    }
    // A sound login still passes, and the server speaks the language asked
    // for.
    DatabaseRoute sound = postgres_route(**pg);
    sound.profile.tls = true;
    auto probed = runtime.run_until(probe(sound));
    EXPECT_TRUE(probed) << probed.error().debug();
    const Outcome read_back = read(sound, "SELECT * FROM nowhere");
    ASSERT_TRUE(read_back.error);
    // Statement errors keep their text once connected.
    EXPECT_EQ(read_back.error->code, "database_query");
    EXPECT_EQ(read_back.error->data["sqlstate"], "42P01");
    // The German words prove that the locale took effect. Without this check the second round
    // could pass against an English server and show nothing new.
    const std::string_view words = locale.empty() ? "does not exist" : "existiert nicht";
    EXPECT_NE(read_back.error->message.find(words), std::string::npos) << read_back.error->message;
  }
  // Nothing listens: the address is not reached.
  DatabaseRoute closed;
  closed.profile.engine = DatabaseEngine::postgresql;
  closed.profile.address = "127.0.0.1";
  // A port that was free when asked for, so the connect finds no listener. No server means no
  // SQLSTATE, and the error has to come from the step the client was in.
  closed.profile.port = tarno::testing::free_loopback_port();
  closed.profile.username = "postgres";
  auto unreachable = runtime.run_until(probe(closed));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code, "database_network");
  EXPECT_EQ(unreachable.error().message, "Could not reach the database address and port.");
  ::unsetenv("SSL_CERT_FILE");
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
  // Division by zero gives NULL in a MariaDB SELECT and would not fail. Instead, while the
  // statement runs, IF picks a scalar subquery that returns two rows, which is an error; otherwise
  // it picks 0 and `sql` succeeds.
  const auto gone = [&] {
    return (*db)->sql(
        "SELECT IF((SELECT COUNT(*) FROM information_schema.processlist WHERE info = 'SELECT SLEEP(30)') > 0, "
        "(SELECT 1 UNION SELECT 2), 0)");
  };
  const Outcome late = read(route, "SELECT SLEEP(30)", true, 1s);
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->code, "database_query_timeout");
  // The 1 s deadline and the kill, with room for a busy machine.
  EXPECT_LT(late.took, 1s + tarno::testing::scaled(3s));
  EXPECT_TRUE(within_a_second(gone));

  // `server_code` is the server's own error number, so the refusal comes from MariaDB's read-only
  // transaction and not from a look at the statement's text.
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
  // `@x` lives as long as its session. Were it not cleared, a read on the kept connection would
  // return the 5 set by the statement before.
  EXPECT_TRUE(read(route, "SELECT @x").page["rows"][0][0].is_null());
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(DatabaseReads, SqliteReadsRefuseWritesAndStopWhenCancelledOrLate) {
  const fs::path file = dir / "app.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // Column `v` has no declared type, so SQLite keeps each value as it was given: two reals, a blob
  // and a NULL, one for each text form checked below.
  sqlite3_exec(db, "CREATE TABLE t(id INTEGER, v); INSERT INTO t VALUES (1, 3.0), (2, 0.1), (3, x'00ff'), (4, NULL)",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // SQLite looks at a file's contents only when a statement needs them. The case for this file
  // therefore selects from `sqlite_schema`, and its error is a query error and not a file error.
  std::ofstream(dir / "text.txt") << "not a database at all, just some words of text";
  DatabaseRoute route;
  route.profile.engine = DatabaseEngine::sqlite;
  route.profile.file = file.string();

  const Outcome values = read(route, "SELECT id, v FROM t ORDER BY id");
  ASSERT_FALSE(values.error) << values.error->debug();
  EXPECT_EQ(values.page["rows"], nlohmann::json::parse(R"([["1","3"],["2","0.1"],["3","0x00ff"],["4",null]])"));
  // The `?` case matters because SQLite treats an unbound parameter as NULL: the query would run
  // and match nothing, where an error is wanted. A directory and a missing file both count as file
  // errors.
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

  // The recursion has no end and `count(*)` gives no row before it, so the row and byte limits
  // never come into play. Only the time limit or the token can stop this statement.
  const std::string forever = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  const Outcome late = read(route, forever, true, 1s);
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->code, "database_query_timeout");
  EXPECT_LT(late.took, 3s);
  kernel::CancellationToken token;
  auto query = Query::with_limits(token, 5000, 4'194'304);
  // `read` blocks this thread, so the cancel has to come from another. The lambda holds a copy of
  // the token, and cancelling the copy reaches the query.
  std::thread canceller([token] {
    std::this_thread::sleep_for(300ms);
    token.cancel();
  });
  const Outcome cancelled = read(route, forever, true, 120s, query);
  // Joined before any check, since destroying a thread that is still joinable ends the process.
  canceller.join();
  // Cancelling is not an error: the read returns normally, and the page's status is the only sign.
  // The limit was 120 s, so it cannot be what stopped the run.
  EXPECT_FALSE(cancelled.error);
  EXPECT_EQ(cancelled.page["status"], "cancelled");
  EXPECT_LT(cancelled.took, 3s);
}

}  // namespace
}  // namespace tarno::core::database
