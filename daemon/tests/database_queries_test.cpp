// database.query.* through the real tarnod, on PostgreSQL and MariaDB
// servers the tests start and SQLite files they make: a million rows paged
// through the spool files, cancellation that stops the statement on the
// server within a second, exports of 100,000 rows in every form (the XLSX
// read back by openpyxl), MySQL values in their text forms, the per-session
// and process-wide limits, and staging files left by a crash swept at start.
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "tarno/testing/mariadb.hpp"
#include "tarno/testing/postgres.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarno/testing/test_ca.hpp"
#include "daemon_calls.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::Mariadb;
using tarno::testing::Postgres;
namespace fs = std::filesystem;

// The tests start queries through the daemon, poll them until their status leaves "running", and
// compare pages, spool files or exported files with values computed here. DatabaseQueries holds
// the daemon and the certificate authority, while the database servers are local to each test. A
// test that needs MariaDB calls make_ca(), starts the server with that certificate, and then
// launches the daemon with the authority's root; open() needs a launched daemon. A query's result
// stays with its session until it is released, so tests that start many queries have to keep
// count.
constexpr std::string_view kPassword = "query-test-password";

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body. The
// argument is evaluated again for its error; pass a variable, not a call that starts a server.
#define SKIP_WITHOUT(x) \
  if (!(x)) GTEST_SKIP() << (x).error()

// A file that cannot be opened gives an empty string, so a missing export shows up as a failed
// comparison.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Reads the number at position `index`, counted in numbers of eight bytes, lowest byte first.
// Going from byte 7 down to 0, the bytes 01 01 00 00 00 00 00 00 give 257. The cast keeps bytes
// above 0x7f from being extended with their sign. The caller must make sure the file is long
// enough.
std::uint64_t u64_at(const std::string& bytes, std::size_t index) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[index * 8 + i]);
  return value;
}

// Wraps the requests of a query's life: open() gives a session, start() a query id, poll() one
// page, finished() the page after the end. None of them releases a result.
class DatabaseQueries : public TarnodTest {
 protected:
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
  }
  // The servers are locals of the test bodies, so their handles are already gone when this runs.
  // The daemon still has to exit with 0.
  ~DatabaseQueries() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }
  // `roots` is a certificate file for the daemon to trust, needed for the MariaDB profiles because
  // they use TLS. It goes into the environment, so it must be known before the process starts.
  bool launch(std::optional<fs::path> roots = std::nullopt) {
    auto opts = options();
    if (roots) opts.env.emplace_back("SSL_CERT_FILE", roots->string());
    auto started = Daemon::start(opts);
    EXPECT_TRUE(started) << started.error();
    if (!started) return false;
    daemon.emplace(std::move(*started));
    return true;
  }
  // A CA of the test's own and a server certificate it signed.
  bool make_ca() {
    fs::create_directories(dir / "ca");
    auto made = tarno::testing::TestCa::create(dir / "ca", "queries-ca");
    EXPECT_TRUE(made) << made.error();
    if (!made) return false;
    ca.emplace(std::move(*made));
    auto issued = ca->issue(dir / "ca", "server");
    EXPECT_TRUE(issued) << issued.error();
    if (issued) certificate = *issued;
    return issued.has_value();
  }
  json answer(std::string_view method, const json& params) { return testing::answer(*daemon, method, params); }
  json result(std::string_view method, const json& params) { return testing::result(*daemon, method, params); }
  // For requests that must be refused. A success fails the test and gives an empty object, so that
  // looking up a code in it yields null.
  json error(std::string_view method, const json& params) {
    const json got = answer(method, params);
    EXPECT_TRUE(got.contains("error")) << method << ": " << got.dump();
    return got.value("error", json::object());
  }
  // A session on the saved `profile`.
  std::string open(const json& profile, bool password = true) {
    // SQLite sessions pass false, which leaves the password field out of the request instead of
    // sending an empty one.
    json params = {{"profile", profile}};
    if (password) params["password"] = kPassword;
    const json saved = result("database.profile.save", params);
    return result("database.open", {{"profile_id", saved["id"]}})["id"];
  }
  // Returns as soon as the daemon has given the run an id. An SQL text the daemon accepts here can
  // still fail later, and that error then arrives through poll().
  std::string start(const std::string& session, const std::string& sql) {
    return result("database.query.start", {{"id", session}, {"sql", sql}})["id"];
  }
  // The offset is a JSON value, not an integer, so that a test can send negative, fractional or
  // text offsets as well.
  json poll(const std::string& session, const std::string& query, json offset = 0) {
    return result("database.query.poll", {{"id", session}, {"query_id", query}, {"offset", offset}});
  }
  // The first page once the run has ended.
  json finished(const std::string& session, const std::string& query, std::chrono::seconds limit = 60s) {
    // Any status but "running" ends the wait, errors and cancellations included, so callers check
    // the status themselves. When the limit passes, the test is marked as failed and the last page
    // is returned.
    json page;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      page = poll(session, query);
      if (page["status"] != "running") return page;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "still running: " << page.dump();
    return page;
  }
  // One case for cancel_on_servers(): an open session, a statement that runs for a long time, and
  // a way to ask the server itself whether that statement is still there.
  struct Engine {
    std::string session;
    std::string sql;
    // True once the server no longer runs `sql`. It asks the database directly, so it does not
    // depend on what the daemon reports.
    std::function<bool()> gone;
  };
  void cancel_on_servers(const std::vector<Engine>& engines);
  // `tls` is on, so the daemon must have been launched with the root that signed the server's
  // certificate.
  static json mysql_profile(const Mariadb& db) {
    return {{"name", "Orders"},  {"engine", "mysql"},   {"address", "127.0.0.1"},
            {"port", db.port()}, {"username", "tarno"}, {"database", "app"},
            {"tls", true}};
  }
  static json postgres_profile(const Postgres& pg) {
    return {{"name", "Billing"}, {"engine", "postgresql"}, {"address", "127.0.0.1"},
            {"port", pg.port()}, {"username", "postgres"}, {"database", "postgres"}};
  }
  // Makes the file with 20 rows, (1, 'n1') to (20, 'n20'), and closes it before the daemon opens
  // it. The SQLite calls are not checked here; a failure would show when a test reads the rows.
  json sqlite_profile() {
    const fs::path file = dir / "app.db";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE t(id INTEGER, name TEXT);"
                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20) "
                 "INSERT INTO t SELECT x, 'n' || x FROM c",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return {{"name", "Local"}, {"engine", "sqlite"}, {"file", file.string()}};
  }

  std::optional<tarno::testing::TestCa> ca;
  // Holds nothing useful until make_ca() has succeeded.
  tarno::testing::ServerCertificate certificate;
  std::optional<Daemon> daemon;
};

TEST_F(DatabaseQueries, AMillionRowsPageThroughTheSpoolWithStableCounts) {
  auto pg = Postgres::start(std::string(kPassword));
  SKIP_WITHOUT(pg);
  ASSERT_TRUE(launch());
  const std::string session = open(postgres_profile(**pg));
  const fs::path spool = dir / "spool";
  fs::create_directories(spool);
  // Each value can be worked out from the row number: row 10 has NULL for `m`, row 11 has "2", the
  // remainder of 11 by 3. That lets the check below rebuild a million rows without a second copy
  // of the data.
  const std::string sql =
      "SELECT i AS n, 'row ' || i AS label, CASE WHEN i % 10 = 0 THEN NULL ELSE (i % 3)::text END AS m "
      "FROM generate_series(1, 1000000) i";
  const std::string query =
      result("database.query.start.stored", {{"id", session}, {"sql", sql}, {"directory", spool.string()}})["id"];
  json page;
  std::uint64_t last = 0;
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    page = poll(session, query);
    // What a poll publishes is readable: its end offset lies within `rows`.
    const std::uint64_t total = page["total"];
    const std::string offsets = bytes_of(spool / "offsets");
    // `offsets` holds one number more than there are rows, since entry 0 is where the first row
    // starts and entry n is where row n ends. The file is read after the poll and may have grown
    // meanwhile, so it can be longer than `total` asks for, but not shorter.
    ASSERT_GE(offsets.size() / 8, total + 1);
    // Holds just if a row's bytes reach `rows` before the count that includes them is published. A
    // reader that trusts `total` would otherwise read past the end of the file.
    EXPECT_LE(u64_at(offsets, total), fs::file_size(spool / "rows"));
    EXPECT_GE(total, last);
    last = total;
    // With a stored query the rows go to the files alone, and the page carries the counts and the
    // status.
    EXPECT_EQ(page["rows"], json::array());
    if (page["status"] != "running") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(page["status"], "done") << page.dump();
  EXPECT_EQ(page["total"], 1'000'000);
  EXPECT_EQ(page["columns"], json::parse(R"(["n","label","m"])"));
  EXPECT_FALSE(page["truncated"]);
  const std::string rows = bytes_of(spool / "rows");
  const std::string offsets = bytes_of(spool / "offsets");
  // One million ends plus the leading zero, eight bytes each: 8,000,008 bytes.
  ASSERT_EQ(offsets.size(), 8u * 1'000'001);
  EXPECT_EQ(u64_at(offsets, 0), 0u);
  EXPECT_EQ(u64_at(offsets, 1'000'000), rows.size());
  std::size_t wrong = 0;
  // Row n is the JSON array between offsets n-1 and n, for example ["10","row 10",null]. The
  // comparison covers exactly that span, so a separator or a stray byte between rows would count
  // as a mismatch.
  for (std::size_t i = 0; i < 1'000'000; ++i) {
    const std::uint64_t n = i + 1;
    const std::string m = n % 10 == 0 ? "null" : "\"" + std::to_string(n % 3) + "\"";
    const std::string expected = "[\"" + std::to_string(n) + "\",\"row " + std::to_string(n) + "\"," + m + "]";
    const auto from = u64_at(offsets, i);
    // Each wrong row is counted, but just the first three are printed, which keeps a systematic
    // fault from filling the log with a million messages.
    if (rows.compare(from, u64_at(offsets, i + 1) - from, expected) != 0 && wrong++ < 3)
      ADD_FAILURE() << "row " << i << ": " << rows.substr(from, 80);
  }
  EXPECT_EQ(wrong, 0u);
  // Polled again, the finished result says the same.
  EXPECT_EQ(poll(session, query, 999'999)["total"], 1'000'000);
  EXPECT_EQ(result("database.query.release", {{"id", session}, {"query_id", query}}), true);
  // Releasing removes the result from the session, and its id is unknown from then on.
  EXPECT_EQ(error("database.query.poll", {{"id", session}, {"query_id", query}})["code"], "database_query_missing");
}

// Starts `sql` on each session, cancels it once the server runs it, and
// expects the server to have stopped it within a second.
void DatabaseQueries::cancel_on_servers(const std::vector<Engine>& engines) {
  for (const auto& engine : engines) {
    const std::string query = start(engine.session, engine.sql);
    // Running on the server before it is cancelled.
    bool seen = false;
    // Waits up to five seconds for the statement to appear on the server. If the cancel came
    // earlier, gone() would be true from the start and the test would prove nothing.
    for (int i = 0; i < 100 && !seen; ++i) {
      seen = !engine.gone();
      if (!seen) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(seen) << engine.sql;
    EXPECT_EQ(poll(engine.session, query)["status"], "running");
    EXPECT_EQ(result("database.query.cancel", {{"id", engine.session}, {"query_id", query}}), true);
    // The second is counted from the moment the cancel was answered, and gone() is asked about
    // every 20 ms within it.
    const auto cancelled = std::chrono::steady_clock::now();
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() - cancelled < 1s) {
      gone = engine.gone();
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << engine.sql << " still runs a second after its cancel";
    const json page = finished(engine.session, query);
    EXPECT_EQ(page["status"], "cancelled") << page.dump();
    // Cancelling a run that has already ended is not an error, so a client need not know whether
    // its cancel came too late.
    EXPECT_EQ(result("database.query.cancel", {{"id", engine.session}, {"query_id", query}}), true);
    // The session runs the next statement as usual.
    const std::string next = start(engine.session, "SELECT 1 AS one");
    EXPECT_EQ(finished(engine.session, next)["rows"], json::parse(R"([["1"]])"));
  }
}

// The handle's sql() tells just success or failure, so the count has to become an error. While the
// sleep is active the CASE gives 0 and 1/0 fails; with none left, 1/1 succeeds. The state is
// checked because PostgreSQL goes on showing the last query of an idle connection. `pg` is held by
// reference and must outlive the function returned.
std::function<bool()> pg_sleep_gone(const Postgres& pg) {
  return [&pg] {
    return pg.sql(
        "SELECT 1/(CASE WHEN count(*) > 0 THEN 0 ELSE 1 END) FROM pg_stat_activity WHERE query = 'SELECT "
        "pg_sleep(60)' AND state = 'active'");
  };
}

// The same trick for MariaDB, where dividing by zero need not be an error. A subquery used as a
// single value fails when it returns two rows, and UNION drops duplicates, so the two values have
// to differ.
std::function<bool()> mysql_sleep_gone(const Mariadb& db) {
  return [&db] {
    return db.sql(
        "SELECT IF((SELECT COUNT(*) FROM information_schema.processlist WHERE info = 'SELECT SLEEP(60)') > 0, "
        "(SELECT 1 UNION SELECT 2), 0)");
  };
}

// Each skip comes before the daemon is launched, so a machine without one of the servers skips
// with nothing to stop.
TEST_F(DatabaseQueries, CancelledRunsStopOnTheServerWithinASecond) {
  ASSERT_TRUE(make_ca());
  auto pg = Postgres::start(std::string(kPassword));
  SKIP_WITHOUT(pg);
  auto db = Mariadb::start(std::string(kPassword), certificate);
  SKIP_WITHOUT(db);
  ASSERT_TRUE(launch(ca->root()));
  cancel_on_servers({{open(postgres_profile(**pg)), "SELECT pg_sleep(60)", pg_sleep_gone(**pg)},
                     {open(mysql_profile(**db)), "SELECT SLEEP(60)", mysql_sleep_gone(**db)}});
}

TEST_F(DatabaseQueries, ExportsOfAHundredThousandRowsInEveryForm) {
  auto pg = Postgres::start(std::string(kPassword));
  SKIP_WITHOUT(pg);
  ASSERT_TRUE(launch());
  const std::string session = open(postgres_profile(**pg));
  // Three kinds of text take turns: NULL when the number ends in 0, an empty string when it ends
  // in 5, and otherwise a value with a quote, a comma and a newline, the characters that need
  // quoting in CSV.
  const std::string sql =
      "SELECT i AS id, CASE WHEN i % 10 = 0 THEN NULL WHEN i % 10 = 5 THEN '' ELSE 'a\"b, ' || i || E'\\n' END AS "
      "\"text\" FROM generate_series(1, 100000) i";
  // Repeats the CASE of the query in C++, so the expected files are built without asking the
  // server. Change both together.
  const auto text = [](int i) -> std::optional<std::string> {
    if (i % 10 == 0) return std::nullopt;
    if (i % 10 == 5) return std::string();
    return "a\"b, " + std::to_string(i) + "\n";
  };
  std::string plain = "\"id\",\"text\"\n";
  std::string csv = "\"id\",\"text\"\r\n";
  std::string json_text = "{\"columns\":[\"id\",\"text\"],\"rows\":[";
  for (int i = 1; i <= 100'000; ++i) {
    const auto value = text(i);
    // NULL leaves the field empty and an empty string is written as two quotes, so the forms can
    // tell them apart: row 5 is `"5",""` and row 10 is `"10",`. In row 1 the quote inside the
    // value is doubled.
    std::string field;
    if (value) field = "\"a\"\"b, " + std::to_string(i) + "\n\"";
    if (value && value->empty()) field = "\"\"";
    plain += "\"" + std::to_string(i) + "\"," + field + "\n";
    csv += "\"" + std::to_string(i) + "\"," + field + "\r\n";
    json_text +=
        std::string(i == 1 ? "\n" : ",\n") + json::array({std::to_string(i), value ? json(*value) : json()}).dump();
  }
  json_text += "\n]}\n";

  // Leaving out `result_format` is a case of its own: its lines end in LF, where the named "csv"
  // form uses CRLF.
  const struct {
    std::optional<std::string> format;
    std::string name;
  } forms[] = {{std::nullopt, "plain.csv"}, {"csv", "rows.csv"}, {"json", "rows.json"}, {"xlsx", "rows.xlsx"}};
  for (const auto& form : forms) {
    json params = {{"id", session}, {"sql", sql}, {"path", (dir / form.name).string()}};
    if (form.format) params["result_format"] = *form.format;
    const std::string query = result("database.query.export", params)["id"];
    const json page = finished(session, query);
    ASSERT_EQ(page["status"], "done") << form.name << ": " << page.dump();
    // Row and byte counts are reported just when a format was named, so a client of the unnamed
    // form must do without them.
    EXPECT_EQ(page.contains("rows_written"), form.format.has_value()) << form.name;
    if (form.format) {
      EXPECT_EQ(page["rows_written"], 100'000) << form.name;
      EXPECT_EQ(page["bytes_written"], fs::file_size(dir / form.name)) << form.name;
    }
    EXPECT_EQ(result("database.query.release", {{"id", session}, {"query_id", query}}), true);
  }
  EXPECT_EQ(bytes_of(dir / "plain.csv"), plain);
  EXPECT_EQ(bytes_of(dir / "rows.csv"), csv);
  EXPECT_EQ(bytes_of(dir / "rows.json"), json_text);

  // openpyxl reads every cell back: text cells, blanks and missing cells
  // both as None.
  const fs::path script = dir / "read.py";
  // Prints one JSON array whose first element is the list of sheet names and whose others are the
  // rows of Sheet1, header included.
  std::ofstream(script) << "import json, sys, openpyxl\n"
                           "book = openpyxl.load_workbook(sys.argv[1], read_only=True)\n"
                           "print(json.dumps([book.sheetnames] + [[c for c in row] for row in "
                           "book['Sheet1'].iter_rows(values_only=True)]))\n";
  const std::string command = "/usr/bin/python3 " + script.string() + " " + (dir / "rows.xlsx").string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string out;
  std::array<char, 65536> buffer{};
  // Reads until the script closes its output. Calling pclose earlier could end the pipe while the
  // script is still writing several megabytes.
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
  ASSERT_EQ(::pclose(pipe), 0) << out.substr(0, 400);
  const json sheet = json::parse(out);
  json expected = json::array({json::array({"Sheet1"}), json::array({"id", "text"})});
  // Row i sits at index i + 1, after the sheet names and the header. Unlike the CSV forms, a sheet
  // read back this way does not separate an empty string from NULL, so both are expected as null.
  for (int i = 1; i <= 100'000; ++i) {
    const auto value = text(i);
    expected.push_back(json::array({std::to_string(i), value && !value->empty() ? json(*value) : json()}));
  }
  EXPECT_EQ(sheet.size(), expected.size());
  // Compared with EXPECT_TRUE so that a failure does not print two documents of 100,000 rows. The
  // samples are the header, row 1, row 5 with its empty string, and row 10 with its NULL.
  EXPECT_TRUE(sheet == expected) << sheet[1].dump() << sheet[2].dump() << sheet[6].dump() << sheet[11].dump();
  // Exports are staged in files with this prefix, and none may stay behind in the target folder
  // once they are done.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tarno-sql-")) << entry.path();
}

TEST_F(DatabaseQueries, MysqlValuesTakeTheirTextFormsOnScreenAndInExports) {
  ASSERT_TRUE(make_ca());
  auto db = Mariadb::start(std::string(kPassword), certificate);
  SKIP_WITHOUT(db);
  // The two binary columns differ in one point: `b` holds printable text, while `t` holds a tab
  // between two letters.
  ASSERT_TRUE((*db)->sql(
      "CREATE TABLE app.v(b VARBINARY(8), t VARBINARY(8), d DECIMAL(6,2), day DATE, at DATETIME(6), span TIME, "
      "f FLOAT, s VARCHAR(8)); INSERT INTO app.v VALUES ('abc', 'a\\tb', 12.50, '2024-01-05', "
      "'2024-01-05 10:20:30.000123', '-01:00:00', 0.1, NULL)"));
  ASSERT_TRUE(launch(ca->root()));
  const std::string session = open({{"name", "Orders"},
                                    {"engine", "mysql"},
                                    {"address", "127.0.0.1"},
                                    {"port", (*db)->port()},
                                    {"username", "tarno"},
                                    {"database", "app"},
                                    {"tls", true}});
  const std::string sql = "SELECT * FROM v";
  const std::string shown = start(session, sql);
  const json page = finished(session, shown);
  ASSERT_EQ(page["status"], "done") << page.dump();
  // On screen the printable bytes appear as abc, and those with the tab as hex, 61 09 62. Dates
  // and times keep their SQL quotes, and the hours of a TIME are padded to three digits, so
  // '-01:00:00' becomes '-001:00:00'.
  EXPECT_EQ(page["rows"], json::parse(R"([["abc","0x610962","12.50","'2024-01-05'",)"
                                      R"("'2024-01-05 10:20:30.000123'","'-001:00:00'","0.1",null]])"));
  EXPECT_EQ(result("database.query.release", {{"id", session}, {"query_id", shown}}), true);
  const fs::path target = dir / "v.json";
  const std::string query =
      result("database.query.export",
             {{"id", session}, {"sql", sql}, {"path", target.string()}, {"result_format", "json"}})["id"];
  ASSERT_EQ(finished(session, query)["status"], "done");
  // The export writes `b` as hex too, 0x616263, where the screen showed abc. The other columns
  // have the same text in both places.
  EXPECT_EQ(bytes_of(target),
            "{\"columns\":[\"b\",\"t\",\"d\",\"day\",\"at\",\"span\",\"f\",\"s\"],\"rows\":[\n"
            "[\"0x616263\",\"0x610962\",\"12.50\",\"'2024-01-05'\","
            "\"'2024-01-05 10:20:30.000123'\",\"'-001:00:00'\",\"0.1\",null]\n]}\n");
  // Writes are refused before they reach the server.
  const std::string write = start(session, "DELETE FROM v");
  EXPECT_EQ(finished(session, write)["error"]["code"], "database_read_only");
}

// The parts build on each other: the results kept early on fill the session's eight places, and
// those eight are half of the sixteen counted later. Starting or releasing a query in between
// shifts the sums below.
TEST_F(DatabaseQueries, SessionsKeepOneRunAndEightResultsAndTheCoreSixteen) {
  // A staging file of an export that a crash interrupted, with its record.
  const fs::path journal = data() / "query-results" / "exports";
  fs::create_directories(journal);
  const fs::path leftover = dir / ".tarno-sql-0c9b1e6e-0000-4000-8000-000000000000";
  std::ofstream(leftover) << "half an export";
  std::ofstream(journal / "0c9b1e6e-0000-4000-8000-000000000000") << leftover.string();
  ASSERT_TRUE(launch());
  // Answered once the core is open, and the sweep came before that.
  (void)result("database.profile.list", json::object());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::is_empty(journal));

  const json profile = sqlite_profile();
  const std::string session = open(profile, false);
  // The recursion has no end condition, so the count is never reached, and the query runs until it
  // is cancelled or its session is closed.
  const std::string forever = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

  // One active run at a time; cancelled twice, it ends cancelled.
  const std::string active = start(session, forever);
  json refused = error("database.query.start", {{"id", session}, {"sql", "SELECT 1"}});
  EXPECT_EQ(refused["code"], "database_query_busy");
  EXPECT_EQ(refused["message"], "Finish or cancel the active query before running another.");
  EXPECT_EQ(result("database.query.cancel", {{"id", session}, {"query_id", active}}), true);
  EXPECT_EQ(result("database.query.cancel", {{"id", session}, {"query_id", active}}), true);
  EXPECT_EQ(finished(session, active)["status"], "cancelled");

  // Two statements get an id; the refusal is the run's outcome.
  const std::string two = start(session, "SELECT 1; SELECT 2");
  const json two_page = finished(session, two);
  EXPECT_EQ(two_page["status"], "error");
  EXPECT_EQ(two_page["error"]["code"], "database_read_only");
  EXPECT_EQ(two_page["error"]["message"], "Run one read-only query at a time.");

  // Offsets that are not non-negative integers read from the start.
  const std::string rows = start(session, "SELECT id, name FROM t ORDER BY id");
  ASSERT_EQ(finished(session, rows)["status"], "done");
  for (const json& offset : {json(-1), json(2.5), json("10")})
    EXPECT_EQ(poll(session, rows, offset)["rows"][0], json::parse(R"(["1","n1"])")) << offset.dump();
  // Offsets count from zero, so 15 begins at the sixteenth row.
  EXPECT_EQ(poll(session, rows, 15)["rows"][0], json::parse(R"(["16","n16"])"));

  // Eight kept results (three so far), then room only after a release.
  std::vector<std::string> kept = {active, two, rows};
  while (kept.size() < 8) {
    kept.push_back(start(session, "SELECT 1"));
    // Waits for the end, because otherwise the refusal after the loop could come from a query
    // still active and not from the eight kept results.
    finished(session, kept.back());
  }
  EXPECT_EQ(error("database.query.start", {{"id", session}, {"sql", "SELECT 1"}})["message"],
            "Finish or cancel the active query before running another.");
  EXPECT_EQ(result("database.query.release", {{"id", session}, {"query_id", kept.back()}}), true);
  // Takes the place just released and leaves the session at eight again, which the sum for the
  // whole core depends on.
  kept.back() = start(session, "SELECT 1");
  finished(session, kept.back());

  // The core's sixteen: a second session fills the other eight.
  const std::string other = open(profile, false);
  std::vector<std::string> others;
  for (int i = 0; i < 8; ++i) {
    others.push_back(start(other, "SELECT 1"));
    finished(other, others.back());
  }
  // This session holds no results, so its refusal can come just from the total of 8 + 8, and it
  // has a different message from the limit of one session.
  const std::string third = open(profile, false);
  refused = error("database.query.start", {{"id", third}, {"sql", "SELECT 1"}});
  EXPECT_EQ(refused["code"], "database_query_busy");
  EXPECT_EQ(refused["message"], "Release a query result before starting another query.");
  // Makes room for the rest of the test; the first session keeps its eight.
  for (const auto& id : others) EXPECT_EQ(result("database.query.release", {{"id", other}, {"query_id", id}}), true);

  // Releasing a running query answers at once; the result goes when its run ends.
  const std::string running = start(third, forever);
  EXPECT_EQ(result("database.query.release", {{"id", third}, {"query_id", running}}), true);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Uses answer() because both replies are acceptable while waiting: a page as long as the run
    // is winding down, then an error once the result has gone. The loop allows about four seconds.
    gone = answer("database.query.poll", {{"id", third}, {"query_id", running}}).contains("error");
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(error("database.query.poll", {{"id", third}, {"query_id", running}})["message"],
            "The query result is no longer available.");

  // Parameter refusals.
  const json bad_format =
      error("database.query.export",
            {{"id", third}, {"sql", "SELECT 1"}, {"path", (dir / "x.csv").string()}, {"result_format", 5}});
  EXPECT_EQ(bad_format["code"], "invalid_input");
  EXPECT_EQ(bad_format["message"], "Missing field: result_format");
  // Format names are matched in exact lower case, so "CSV" is unknown even though "csv" is valid.
  // A value that is not a string counts as a missing field instead.
  EXPECT_EQ(error("database.query.export", {{"id", third},
                                            {"sql", "SELECT 1"},
                                            {"path", (dir / "x.csv").string()},
                                            {"result_format", "CSV"}})["message"],
            "Unknown query export format.");
  // Blank SQL is refused by the start request itself, unlike the two statements above, which were
  // given an id first.
  EXPECT_EQ(error("database.query.start", {{"id", third}, {"sql", "   "}})["code"], "database_sql");
  EXPECT_EQ(error("database.query.start", {{"id", "nowhere"}, {"sql", "SELECT 1"}})["code"], "database_disconnected");
  const fs::path spool = dir / "taken";
  fs::create_directories(spool);
  // The directory already has a file named `rows`. The start must fail without replacing it, and
  // must not leave an `offsets` file beside it.
  std::ofstream(spool / "rows") << "theirs";
  EXPECT_EQ(
      error("database.query.start.stored", {{"id", third}, {"sql", "SELECT 1"}, {"directory", spool.string()}})["code"],
      "database_result_spool_write");
  EXPECT_FALSE(fs::exists(spool / "offsets"));
  // Closing the session ends its runs.
  const std::string last = start(third, forever);
  EXPECT_EQ(result("database.close", {{"id", third}}), true);
  // The code says that the session is gone, not that the result is missing, because the session is
  // looked up first.
  EXPECT_EQ(error("database.query.poll", {{"id", third}, {"query_id", last}})["code"], "database_disconnected");
}

// The folder of query results and the export journal in it are private,
// also when an earlier run left them open to others.
TEST_F(DatabaseQueries, ExportFoldersAreTheDaemonsAlone) {
  const fs::path results = data() / "query-results";
  fs::create_directories(results / "exports");
  // The mode is 0755: full access for the owner, reading and entering for group and others.
  fs::permissions(results, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(launch());
  const std::string session = open(sqlite_profile(), false);
  // A finished export makes sure that both folders have been used before their modes are read.
  const std::string query = result(
      "database.query.export",
      {{"id", session}, {"sql", "SELECT 1"}, {"path", (dir / "one.csv").string()}, {"result_format", "csv"}})["id"];
  ASSERT_EQ(finished(session, query)["status"], "done");
  EXPECT_EQ(mode_of(results), 0700u);
  EXPECT_EQ(mode_of(results / "exports"), 0700u);
}

// Last of all: sshd's starter leaves a child reaper in this process that
// takes the children of later std::system calls (openssl, initdb, chown).
TEST_F(DatabaseQueries, RunsThroughSshAreCancelledOnTheServerToo) {
  ASSERT_TRUE(make_ca());
  // The database servers first: their starters wait for their own
  // commands, which the child reaper that sshd's starter runs would take.
  auto pg = Postgres::start(std::string(kPassword));
  SKIP_WITHOUT(pg);
  auto db = Mariadb::start(std::string(kPassword), certificate);
  SKIP_WITHOUT(db);
  // Started after both database servers and before the daemon, which needs just the port and the
  // key from it.
  auto sshd = tarno::testing::Sshd::start();
  SKIP_WITHOUT(sshd);
  auto key = tarno::testing::make_key(dir / "id_ed25519");
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE((*sshd)->authorize(*key));
  ASSERT_TRUE(launch(ca->root()));
  // The host's key has to be accepted before a session can be opened through it; the helper gets
  // the first refusal and accepts the fingerprint it reports.
  const json host = save_trusted_host(*daemon, (*sshd)->port(), *key, "bastion");
  json through_pg = postgres_profile(**pg);
  // The rest of the profile stays as for a direct connection; the id of the saved host is what
  // sends the session through SSH.
  through_pg["ssh_host_id"] = host["id"];
  json through_my = mysql_profile(**db);
  through_my["ssh_host_id"] = host["id"];
  // The checks ask the databases directly and not through SSH, so a statement that vanishes shows
  // that the cancel itself got through the SSH route.
  cancel_on_servers({{open(through_pg), "SELECT pg_sleep(60)", pg_sleep_gone(**pg)},
                     {open(through_my), "SELECT SLEEP(60)", mysql_sleep_gone(**db)}});
}

}  // namespace
}  // namespace tarno::daemon::testing
