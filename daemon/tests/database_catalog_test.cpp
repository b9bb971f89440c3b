// database.catalog, browse, describe, complete, format and rows.* through
// the real tarnod, on PostgreSQL and MariaDB servers the tests start and
// SQLite files they make: catalogs with columns and keys, completion of a
// table's columns, CSV imports of 100,000 rows in requests of 5,000, a bad
// record reported with its line, edit batches that apply whole or, after a
// concurrent change, not at all, and names holding quotes and a semicolon
// that reach the server only as names.
#include <sqlite3.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "tarno/testing/eventually.hpp"
#include "tarno/testing/mariadb.hpp"
#include "tarno/testing/postgres.hpp"
#include "tarno/testing/test_ca.hpp"
#include "tarno/text/base64.hpp"
#include "daemon_calls.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::Mariadb;
using tarno::testing::Postgres;
namespace fs = std::filesystem;

// The tests ask the running daemon about databases and check its answers against state they set up
// or change directly on the servers. engines() does the common work in a fixed order: certificate,
// servers, DDL, daemon, then one session per engine. A test loops over the returned Engine values,
// sends requests through result() and error(), and uses Engine::sql as a second client the daemon
// knows nothing about. The servers live in the fixture because those sql closures reach them
// through it. An empty list with `skipped` set means a server did not start, so tests look at
// `skipped` before the list's size.
constexpr std::string_view kPassword = "catalog-test-password";

#define SKIP_WITHOUT(x) \
  if (!(x)) GTEST_SKIP() << (x).error()

// SQL inside the double quotes of the servers' shell command lines.
std::string shell_quoted(std::string_view sql) {
  std::string out;
  for (char c : sql) {
    // Inside double quotes a shell still acts on these four characters, so each gets a backslash,
    // while a single quote or semicolon passes as it is. Without this the `$$` of a DO block would
    // turn into the shell's process id, and a MySQL backtick would start a command substitution.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One engine under test: its session, the schema its tables live in, and
// how the test changes data behind the daemon's back.
struct Engine {
  // One of "postgresql", "mysql" and "sqlite"; the same string selects the dialect in odd_table(),
  // odd_name() and the DDL callbacks.
  std::string name;
  // Empty until engines() has launched the daemon and opened the profile, which happens after the
  // DDL has run through `sql`.
  std::string session;
  std::string schema;
  // Returns false when the statement fails. The closures for the two servers hold the fixture's
  // `this`, so an Engine must not outlive its fixture.
  std::function<bool(const std::string&)> sql;
};

// Owns the servers, the daemon and the certificate authority for one test. Requests go through
// answer(), which result() and error() narrow to one expected kind of reply.
class DatabaseCatalog : public TarnodTest {
 protected:
  // A skip in SetUp keeps the test body from running, so the bodies may assume that the daemon
  // binary exists.
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
  }
  // The destructor body runs before the members go, so the daemon is stopped while both servers
  // are still up. `daemon` is empty when a test was skipped or engines() returned early.
  ~DatabaseCatalog() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }
  // Qualified, because the member of the same name hides the free helper. It allows 60 seconds
  // instead of the helper's default of 30.
  json answer(std::string_view method, const json& params) {
    return testing::answer(*daemon, method, params, std::chrono::seconds(60));
  }
  // An error reply marks the test as failed but does not stop it; the caller goes on with null.
  // The message is cut at 400 characters because a reply can carry a whole catalog.
  json result(std::string_view method, const json& params) {
    const json got = answer(method, params);
    EXPECT_TRUE(got.contains("result")) << method << ": " << got.dump().substr(0, 400);
    return got.value("result", json());
  }
  // The reverse of result(): a success fails the test. The empty object returned then makes a
  // lookup such as ["code"] give null, so the caller's comparison fails too.
  json error(std::string_view method, const json& params) {
    const json got = answer(method, params);
    EXPECT_TRUE(got.contains("error")) << method << ": " << got.dump().substr(0, 400);
    return got.value("error", json::object());
  }
  // Opening works by the id of a saved profile, so saving comes first. The password goes along for
  // SQLite as well. A refused save or open yields a null id, whose conversion to a string throws
  // and ends the test.
  std::string open(const json& profile) {
    const json saved = result("database.profile.save", {{"profile", profile}, {"password", kPassword}});
    return result("database.open", {{"profile_id", saved["id"]}})["id"];
  }
  // The rows of a read-only query on the session, once it has ended.
  json rows(const std::string& session, const std::string& sql) {
    const std::string query = result("database.query.start", {{"id", session}, {"sql", sql}})["id"];
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until;) {
      // Offset 0 on each poll means that just the first page is returned, so this suits queries
      // with a handful of rows.
      const json page = result("database.query.poll", {{"id", session}, {"query_id", query}, {"offset", 0}});
      if (page["status"] != "running") {
        EXPECT_EQ(page["status"], "done") << page.dump();
        // A finished result keeps occupying one of the session's limited slots until it is
        // released. Tests that call rows() in a polling loop would soon be refused new queries
        // without this.
        result("database.query.release", {{"id", session}, {"query_id", query}});
        return page["rows"];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "still running: " << sql;
    return json::array();
  }

  // PostgreSQL, MariaDB and a SQLite file, each with `ddl` run first; the
  // daemon launched with the MariaDB CA among its roots.
  std::vector<Engine> engines(const std::function<std::string(const std::string& engine)>& ddl) {
    std::vector<Engine> out;
    fs::create_directories(dir / "ca");
    auto made = tarno::testing::TestCa::create(dir / "ca", "catalog-ca");
    EXPECT_TRUE(made) << made.error();
    if (!made) return out;
    ca.emplace(std::move(*made));
    auto issued = ca->issue(dir / "ca", "server");
    // `skipped` stays empty on this path, so the test does not skip but fails at its check for
    // three engines.
    if (!issued) return out;
    auto started_pg = Postgres::start(std::string(kPassword));
    auto started_my = Mariadb::start(std::string(kPassword), *issued);
    // Both starts have been tried by now, and one failure is enough to skip the whole test.
    // PostgreSQL's error is the one reported if both failed.
    if (!started_pg || !started_my) {
      skipped = !started_pg ? started_pg.error() : started_my.error();
      return out;
    }
    pg = std::move(*started_pg);
    my = std::move(*started_my);
    const fs::path file = dir / "app.db";
    // The path is captured by value because the closure leaves this function inside an Engine.
    // Opening creates the file if it is missing, so the first DDL call is what makes app.db. Each
    // call uses a connection of its own and closes it, leaving no lock behind for the daemon to
    // meet.
    const auto lite = [file](const std::string& sql) {
      sqlite3* db = nullptr;
      sqlite3_open(file.c_str(), &db);
      const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_close(db);
      return ok;
    };
    // The two servers are reached through a shell command, so their SQL passes through
    // shell_quoted(); SQLite is called in this process and takes the text unchanged. MySQL
    // statements start with `USE app` so that unqualified table names land in the schema the
    // daemon will be asked about.
    Engine engines[] = {
        {"postgresql", "", "public", [this](const std::string& s) { return pg->sql(shell_quoted(s)); }},
        {"mysql", "", "app", [this](const std::string& s) { return my->sql("USE app; " + shell_quoted(s)); }},
        {"sqlite", "", "main", lite},
    };
    // The DDL runs before the daemon exists, so the first catalog a test requests already contains
    // these tables. A failed statement is recorded, and setup carries on.
    for (auto& engine : engines) EXPECT_TRUE(engine.sql(ddl(engine.name))) << engine.name << ": " << ddl(engine.name);
    // The environment has to be complete when the process starts, which is why the authority is
    // created first. The lambda adds SSL_CERT_FILE to the fixture's usual options and is called on
    // the spot.
    auto launched = Daemon::start([&] {
      auto opts = options();
      opts.env.emplace_back("SSL_CERT_FILE", ca->root().string());
      return opts;
    }());
    EXPECT_TRUE(launched) << launched.error();
    if (!launched) return out;
    daemon.emplace(std::move(*launched));
    engines[0].session = open({{"name", "Billing"},
                               {"engine", "postgresql"},
                               {"address", "127.0.0.1"},
                               {"port", pg->port()},
                               {"username", "postgres"},
                               {"database", "postgres"}});
    // With `tls` on, the connection depends on the authority passed through SSL_CERT_FILE above;
    // the certificate issued from it was given to MariaDB at its start.
    engines[1].session = open({{"name", "Orders"},
                               {"engine", "mysql"},
                               {"address", "127.0.0.1"},
                               {"port", my->port()},
                               {"username", "tarno"},
                               {"database", "app"},
                               {"tls", true}});
    engines[2].session = open({{"name", "Local"}, {"engine", "sqlite"}, {"file", file.string()}});
    for (auto& engine : engines) out.push_back(std::move(engine));
    return out;
  }

  // Filled by engines(), as are the members below. Members are destroyed in reverse order, so the
  // daemon goes first and the authority last.
  std::optional<tarno::testing::TestCa> ca;
  std::unique_ptr<Postgres> pg;
  std::unique_ptr<Mariadb> my;
  // The reason a database server could not start, or empty. It separates a machine without the
  // servers, where tests skip, from a real setup failure, where they fail.
  std::string skipped;
  std::optional<Daemon> daemon;
};

// The engine's quote around a name that holds quotes and a semicolon.
std::string odd_table(const std::string& engine) { return engine == "mysql" ? "`o``dd\"';x`" : "\"o\"\"dd`';x\""; }
// The bare name as requests carry it, without SQL quoting. odd_table() is the same name quoted by
// doubling the engine's own quote character: for MySQL, o`dd"';x is written `o``dd"';x`. The two
// must be changed together.
std::string odd_name(const std::string& engine) { return engine == "mysql" ? "o`dd\"';x" : "o\"dd`';x"; }

// Runs the same questions on each engine in a deliberate order: the cached catalog, a refresh,
// single objects, pages of objects, and finally completion, which needs the cache emptied again.
TEST_F(DatabaseCatalog, ListsDescribesBrowsesAndCompletesOnEachEngine) {
  auto all = engines([](const std::string& e) {
    return "CREATE TABLE customers(id INTEGER PRIMARY KEY, email VARCHAR(80) NOT NULL, note TEXT);"
           "CREATE VIEW recent AS SELECT id FROM customers;"
           "CREATE TABLE " +
           odd_table(e) + "(k INTEGER PRIMARY KEY, v TEXT)" + (e == "mysql" ? " ENGINE=InnoDB" : "");
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_EQ(all.size(), 3u);
  for (const auto& e : all) {
    SCOPED_TRACE(e.name);
    const json catalog = result("database.catalog", {{"id", e.session}});
    EXPECT_FALSE(catalog["truncated"]);
    json customers;
    // Looked up by name because the list also holds the view and the oddly named table, and their
    // order is not part of the check.
    for (const auto& object : catalog["objects"])
      if (object["name"] == "customers") customers = object;
    ASSERT_TRUE(customers.is_object()) << catalog.dump();
    EXPECT_EQ(customers["schema"], e.schema);
    EXPECT_EQ(customers["kind"], "table");
    ASSERT_EQ(customers["columns"].size(), 3u);
    EXPECT_EQ(customers["columns"][0]["name"], "id");
    EXPECT_EQ(customers["columns"][0]["primary"], true);
    EXPECT_EQ(customers["columns"][1]["nullable"], false);
    EXPECT_EQ(customers["columns"][2]["nullable"], true);
    // The catalog is kept until a refresh asks again.
    ASSERT_TRUE(e.sql("CREATE TABLE later(x INTEGER)"));
    EXPECT_EQ(result("database.catalog", {{"id", e.session}}), catalog);
    const json refreshed = result("database.catalog", {{"id", e.session}, {"refresh", true}});
    // Exactly one more object: the table `later`, created through the second client after the
    // first catalog was read. The equality just before shows that the daemon had not noticed it.
    EXPECT_EQ(refreshed["objects"].size(), catalog["objects"].size() + 1);

    // A name with quotes and a semicolon is found as a name.
    const json odd = result("database.describe", {{"id", e.session}, {"schema", e.schema}, {"name", odd_name(e.name)}});
    EXPECT_EQ(odd["name"], odd_name(e.name));
    EXPECT_EQ(odd["columns"].size(), 2u);
    // If this name were pasted into a query's text, its quote would end the string and the OR
    // would match other tables. A missing object is the right answer to it as a plain name.
    EXPECT_EQ(
        error("database.describe", {{"id", e.session}, {"schema", e.schema}, {"name", "customers' OR '1'='1"}})["code"],
        "database_object_missing");

    // Without a schema, browse lists the schemas and no objects. With one it needs a `kind` too,
    // in exact lower case, as the two scope refusals below show.
    const json schemas = result("database.browse", {{"id", e.session}});
    EXPECT_NE(std::find(schemas["schemas"].begin(), schemas["schemas"].end(), e.schema), schemas["schemas"].end())
        << schemas.dump();
    EXPECT_TRUE(schemas["objects"].empty());
    const json views = result("database.browse", {{"id", e.session}, {"schema", e.schema}, {"kind", "view"}});
    ASSERT_EQ(views["objects"].size(), 1u) << views.dump();
    EXPECT_EQ(views["objects"][0]["name"], "recent");
    EXPECT_TRUE(views["next_offset"].is_null());
    EXPECT_EQ(error("database.browse", {{"id", e.session}, {"schema", e.schema}})["message"],
              "Invalid database object scope.");
    EXPECT_EQ(error("database.browse", {{"id", e.session}, {"schema", e.schema}, {"kind", "TABLE"}})["message"],
              "Invalid database object scope.");
    EXPECT_EQ(error("database.browse", {{"id", e.session}, {"offset", 1.5}})["message"],
              "Invalid database object page.");

    // Completion before any catalog is cached describes the named table.
    const json fresh = result("database.browse", {{"id", e.session}, {"refresh", true}});
    EXPECT_FALSE(fresh["schemas"].empty());
    const std::string sql = "SELECT * FROM customers WHERE ";
    const json completion = result("database.complete", {{"id", e.session}, {"sql", sql}, {"cursor", sql.size()}});
    ASSERT_GE(completion["items"].size(), 3u) << completion.dump();
    EXPECT_EQ(completion["items"][0]["insert"], "id") << completion.dump().substr(0, 300);
    EXPECT_EQ(completion["items"][1]["insert"], "email");
    EXPECT_EQ(completion["items"][1]["kind"], "column");
    // The cursor stands after the space that follows WHERE, with no word begun, so the replacement
    // starts at the cursor itself: offset 30, the length of the text.
    EXPECT_EQ(completion["start"], sql.size());
    EXPECT_EQ(error("database.complete", {{"id", e.session}, {"sql", sql}, {"cursor", -1}})["message"],
              "Missing completion offset.");
  }
  // Formatting takes a dialect name and no session, so it is checked once, outside the loop over
  // engines.
  EXPECT_EQ(result("database.format", {{"engine", "sqlite"}, {"sql", "select a from t where b = 1"}})["text"],
            "SELECT a\nFROM t\nWHERE b = 1");
  EXPECT_EQ(error("database.format", {{"engine", "oracle"}, {"sql", "select 1"}})["message"], "Invalid SQL dialect.");
}

TEST_F(DatabaseCatalog, BrowsesFourHundredFiftyTablesInThreePages) {
  auto all = engines([](const std::string& e) {
    // engines() runs the callback for all three engines, so the two this test ignores get a
    // harmless statement.
    if (e != "postgresql") return std::string("SELECT 1");
    // The numbers are padded to three digits, t001 to t450, so that sorting by name equals sorting
    // by number. The final order check depends on that.
    return std::string(
        "DO $$ BEGIN FOR i IN 1..450 LOOP EXECUTE format('CREATE TABLE t%s (x int)', "
        "lpad(i::text, 3, '0')); END LOOP; END $$");
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_EQ(all.size(), 3u);
  json params = {{"id", all[0].session}, {"schema", "public"}, {"kind", "table"}};
  std::vector<std::uint64_t> offsets;
  std::vector<std::string> names;
  for (;;) {
    const json page = result("database.browse", params);
    for (const auto& object : page["objects"]) names.push_back(object["name"]);
    if (page["next_offset"].is_null()) break;
    offsets.push_back(page["next_offset"]);
    params["offset"] = page["next_offset"];
    // The next request carries both the offset and the last name received. back() needs a page
    // that was not empty, which holds here because the tables exist before the first request.
    params["after_name"] = names.back();
  }
  // 450 tables make pages of 200, 200 and 50, so two offsets are handed out and the third page
  // ends with null. names[200] is the first entry of the second page; t201 there means nothing was
  // repeated or left out at the seam.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{200, 400}));
  ASSERT_EQ(names.size(), 450u);
  EXPECT_EQ(names[200], "t201");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// A CSV of `rows` data records under the header "id,name,score".
std::string csv_of(int first, int rows) {
  std::string csv = "id,name,score\r\n";
  // Record 1 is `1,"name, 1 ""q""",1`, with a comma and doubled quotes inside one field. Each id
  // divisible by 7 has an empty score, as in `7,"name, 7 ""q""",`. The header ends in CRLF and the
  // records in LF, so both line ends are read in one file.
  for (int i = first; i < first + rows; ++i)
    csv +=
        std::to_string(i) + ",\"name, " + std::to_string(i) + " \"\"q\"\"\"," + (i % 7 ? std::to_string(i) : "") + "\n";
  return csv;
}

TEST_F(DatabaseCatalog, ImportsAHundredThousandRowsAndReportsABadLine) {
  auto all = engines([](const std::string& e) {
    return "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, score INTEGER)" +
           std::string(e == "mysql" ? " ENGINE=InnoDB" : "") + ";CREATE TABLE " + odd_table(e) +
           "(k INTEGER PRIMARY KEY, v TEXT)" + (e == "mysql" ? " ENGINE=InnoDB" : "");
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_EQ(all.size(), 3u);
  for (const auto& e : all) {
    SCOPED_TRACE(e.name);
    const json target = {{"id", e.session}, {"schema", e.schema}, {"table", "people"}};
    // Part 0 holds ids 1 to 5000 and part 19 holds 95001 to 100000, so the requests do not overlap
    // and no key repeats.
    for (int part = 0; part < 20; ++part) {
      json params = target;
      params["csv"] = text::base64::encode(csv_of(part * 5000 + 1, 5000));
      ASSERT_EQ(result("database.rows.import", params), 5000);
    }
    const json counted = rows(e.session, "SELECT count(*), count(score), max(id) FROM people");
    ASSERT_EQ(counted.size(), 1u);
    // count(score) leaves out NULL. 14285 of the ids up to 100000 are divisible by 7, and 100000 -
    // 14285 = 85715, so the empty fields arrived as NULL in the integer column. Values come back
    // as text, hence the quotes.
    EXPECT_EQ(counted[0], json::parse(R"(["100000", "85715", "100000"])"));
    EXPECT_EQ(rows(e.session, "SELECT name FROM people WHERE id = 7"), json::parse(R"([["name, 7 \"q\""]])"));

    // A record one field too wide is refused with its line; nothing is written.
    json bad = target;
    bad["csv"] = text::base64::encode(std::string("\xef\xbb\xbfid,name\n200001,a\n200002,\"b\nc\"\n200003,x,y\n"));
    const json refused = error("database.rows.import", bad);
    EXPECT_EQ(refused["code"], "database.csv_malformed") << refused.dump();
    EXPECT_EQ(refused["data"]["line"], 5);
    // A row the table refuses (a repeated key) fails the whole import.
    bad["csv"] = text::base64::encode(std::string("id,score\n200001,1\n200002,2\n200001,3\n"));
    EXPECT_EQ(error("database.rows.import", bad)["code"], "database_import_values");
    // Covers both refusals at once: the rows that preceded the bad record or the repeated key were
    // valid on their own, and none of them may remain.
    EXPECT_EQ(rows(e.session, "SELECT count(*) FROM people WHERE id > 100000"), json::parse(R"([["0"]])"));

    // Ready rows into a table whose name holds quotes and a semicolon.
    const json odd = {{"id", e.session},
                      {"schema", e.schema},
                      {"table", odd_name(e.name)},
                      {"columns", {"k", "v"}},
                      {"rows", json::parse(R"([["1", "a"], ["2", null], ["3", ""]])")}};
    EXPECT_EQ(result("database.rows.import", odd), 3);
    EXPECT_EQ(error("database.rows.import", {{"id", e.session}, {"schema", 1}, {"table", "people"}})["message"],
              "Choose a database table.");
    EXPECT_EQ(error("database.rows.import", {{"id", e.session}, {"schema", e.schema}, {"table", "nothing"}})["code"],
              "database_import_target");
    // The file is read while the target is described, yet the target's
    // refusal comes first, then the file's, its header before its rows.
    json unreadable = {{"id", e.session}, {"schema", e.schema}, {"table", "nothing"}, {"csv", "not base64"}};
    EXPECT_EQ(error("database.rows.import", unreadable)["code"], "database_import_target");
    unreadable["table"] = "people";
    EXPECT_EQ(error("database.rows.import", unreadable)["code"], "database.csv_malformed");
    // This file has two faults, an unknown column and a record of three fields under a header of
    // two. The header's error is the one expected.
    bad["csv"] = text::base64::encode(std::string("id,nope\n1,2,3\n"));
    EXPECT_EQ(error("database.rows.import", bad)["code"], "database.csv_headers");
  }
}

TEST_F(DatabaseCatalog, EditBatchesApplyWholeOrConflictAndChangeNothing) {
  auto all = engines([](const std::string& e) {
    return "CREATE TABLE " + odd_table(e) + "(k INTEGER PRIMARY KEY, v VARCHAR(20))" +
           (e == "mysql" ? " ENGINE=InnoDB" : "") + ";INSERT INTO " + odd_table(e) +
           " VALUES (1, 'one'), (2, 'two'), (3, 'three')";
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_EQ(all.size(), 3u);
  for (const auto& e : all) {
    SCOPED_TRACE(e.name);
    const std::string quoted = odd_table(e.name);
    const std::string select = "SELECT k, v FROM " + quoted + " ORDER BY k";
    json batch = {{"id", e.session}, {"schema", e.schema}, {"table", odd_name(e.name)}};
    // One batch mixes the three kinds of change. An update names its row by `key` and gives in
    // `previous` the values the editor last saw, while the delete gives a key alone.
    batch["changes"] = json::parse(R"([
      {"kind": "insert", "values": {"k": "4", "v": "four"}},
      {"kind": "update", "key": {"k": "1"}, "previous": {"v": "one"}, "values": {"v": "uno"}},
      {"kind": "update", "key": {"k": "2"}, "previous": {"v": "two"}, "values": {"v": "two"}},
      {"kind": "delete", "key": {"k": "3"}}])");
    // Row 2 is updated to the value it already has and still counts. MySQL by default reports just
    // the rows it really changed, so counting those would give 3 here and look like a conflict.
    ASSERT_EQ(result("database.rows.mutate", batch), 4);
    EXPECT_EQ(rows(e.session, select), json::parse(R"([["1","uno"],["2","two"],["4","four"]])"));

    // Someone else changes row 2 between the read and the edit.
    ASSERT_TRUE(e.sql("UPDATE " + quoted + " SET v = 'dos' WHERE k = 2"));
    // The insert of row 5 comes first and is valid by itself. Its absence from the rows read
    // afterwards shows that the transaction was undone, not merely stopped at the stale update.
    batch["changes"] = json::parse(R"([
      {"kind": "insert", "values": {"k": "5", "v": "five"}},
      {"kind": "update", "key": {"k": "2"}, "previous": {"v": "two"}, "values": {"v": "deux"}}])");
    const json conflict = error("database.rows.mutate", batch);
    EXPECT_EQ(conflict["code"], "database_edit_conflict");
    EXPECT_EQ(conflict["message"], "A record changed or no longer matches. The transaction was rolled back.");
    EXPECT_EQ(rows(e.session, select), json::parse(R"([["1","uno"],["2","dos"],["4","four"]])"));
    // A null `previous` matches a stored NULL.
    ASSERT_TRUE(e.sql("UPDATE " + quoted + " SET v = NULL WHERE k = 4"));
    // In SQL `v = NULL` is not true even for a NULL, so a null in `previous` needs a comparison of
    // its own; with plain equality this edit would end as a conflict.
    batch["changes"] = json::parse(R"([{"kind": "update", "key": {"k": "4"}, "previous": {"v": null},
                                        "values": {"v": "vier"}}])");
    EXPECT_EQ(result("database.rows.mutate", batch), 1);
    // The key has to name the primary key. `v` is an ordinary column, which could match several
    // rows, so the change is refused as invalid instead of being run.
    batch["changes"] = json::parse(R"([{"kind": "delete", "key": {"v": "uno"}}])");
    EXPECT_EQ(error("database.rows.mutate", batch)["code"], "database_edit_invalid");
    batch["changes"] = json::parse(R"([{"kind": "upsert", "values": {}}])");
    EXPECT_EQ(error("database.rows.mutate", batch)["message"], "Invalid record changes.");
  }
}

TEST_F(DatabaseCatalog, ASessionRunsOneWriteAtATime) {
  auto all = engines([](const std::string& e) {
    return std::string("CREATE TABLE w(id INTEGER PRIMARY KEY)") + (e == "mysql" ? " ENGINE=InnoDB" : "");
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_EQ(all.size(), 3u);
  const std::string session = all[0].session;
  // Queries go through the same session that has the write waiting, so this also depends on reads
  // being allowed beside a write.
  const auto until = [&](const std::string& sql) {
    tarno::testing::eventually([&] { return rows(session, sql) == json::parse(R"([["1"]])"); });
  };
  // Another connection holds the table, so the first import waits for its lock.
  std::thread holder([&] { pg->sql("BEGIN; LOCK TABLE w IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(3); COMMIT"); });
  until("SELECT count(*) FROM pg_locks WHERE relation = 'w'::regclass AND mode = 'AccessExclusiveLock'");
  const auto import = [&](const std::string& id, const std::string& row) {
    return answer("database.rows.import", {{"id", id},
                                           {"schema", "public"},
                                           {"table", "w"},
                                           {"columns", {"id"}},
                                           {"rows", json::array({json::array({row})})}});
  };
  json first;
  std::thread writer([&] { first = import(session, "1"); });
  // Waits until the server shows the first import queued behind the lock. Without this the second
  // request could arrive first, and the wrong one would be refused.
  until("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE 'LOCK TABLE ONLY%'");
  const json busy = import(session, "2");
  EXPECT_EQ(busy["error"]["code"], "database_query_busy") << busy.dump();
  EXPECT_EQ(busy["error"]["message"], "A write is already running on this connection.");
  // Another session writes beside it once the lock is gone.
  const std::string other = open({{"name", "Billing 2"},
                                  {"engine", "postgresql"},
                                  {"address", "127.0.0.1"},
                                  {"port", pg->port()},
                                  {"username", "postgres"},
                                  {"database", "postgres"}});
  EXPECT_EQ(import(other, "3")["result"], 1);
  // `first` is written by the thread, so it may be read just after this join.
  writer.join();
  holder.join();
  EXPECT_EQ(first["result"], 1) << first.dump();
  // Row 2 is missing because its request was refused outright and not queued for later.
  EXPECT_EQ(rows(session, "SELECT string_agg(id::text, ',' ORDER BY id) FROM w"), json::parse(R"([["1,3"]])"));
  // The slot is free again.
  EXPECT_EQ(import(session, "4")["result"], 1);
}

}  // namespace
}  // namespace tarno::daemon::testing
