// The SQL client's profiles, saved queries and sessions through the real
// tarnod: passwords kept in the keychain layer and out of tarno.sqlite, a
// saved password dropped when the profile's server changes, sessions on a
// SQLite file and on a PostgreSQL server the test starts, a wrong password
// refused, and database profiles that survive a backup and its restore.
#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "tarno/testing/postgres.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs one tarnod for each test and talks to it in JSON calls through static helpers: result()
// expects a "result" member, error_code() an "error" member, and both go through answer(). The
// daemon's state lives in files under the test's own directory, which file_bytes() reads behind
// its back. The ids in one answer feed the next call, so the calls in a test depend on their
// order: a profile is saved before a session opens on it, and its sessions end before it is
// deleted.
class DatabaseTarnod : public TarnodTest {
 protected:
  // A skip in SetUp keeps the test body from running, so start() is not reached without a binary.
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
  }
  // A call that gets no reply fails the test here and yields null. Whether a reply is a result or
  // an error is left to the two helpers below.
  static json answer(const Daemon& daemon, std::string_view method, const json& params = json::object()) {
    auto reply = daemon.call(method, params);
    EXPECT_TRUE(reply) << method;
    return reply ? *reply : json();
  }
  // An error reply fails the expectation with the whole reply in the message and gives null back,
  // so the test goes on from there.
  static json result(const Daemon& daemon, std::string_view method, const json& params = json::object()) {
    json reply = answer(daemon, method, params);
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply.dump();
    return reply.value("result", json());
  }
  static std::string error_code(const Daemon& daemon, std::string_view method, const json& params) {
    json reply = answer(daemon, method, params);
    EXPECT_TRUE(reply.contains("error")) << method << ": " << reply.dump();
    return reply["error"].value("code", "");
  }
  // Reads the raw bytes with no whitespace skipped. A file that cannot be opened reads as empty,
  // so a search in it finds nothing.
  std::string file_bytes(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // SQLite writes a new database's header only with its first change, so the CREATE TABLE makes
  // this a real database file. The handle is closed before the daemon opens the same file.
  fs::path make_sqlite() const {
    const fs::path file = dir / "app.db";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return file;
  }
};

TEST_F(DatabaseTarnod, ProfilesKeepPasswordsInTheKeychainAndDropThemWhenTheServerChanges) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  const std::string secret = "s3cret-horse-battery";
  // The name has spaces around it, and port and database are left out. The answer has "Billing",
  // 5432 and a database "app", the same as the username.
  json profile = {{"name", " Billing "}, {"engine", "postgresql"}, {"address", "db.example"}, {"username", "app"}};
  json saved = result(*daemon, "database.profile.save", {{"profile", profile}, {"password", secret}});
  // An assertion, since reading a null id into the string below would throw.
  ASSERT_TRUE(saved["credential_id"].is_string()) << saved.dump();
  EXPECT_EQ(saved["name"], "Billing");
  EXPECT_EQ(saved["port"], 5432);
  EXPECT_EQ(saved["database"], "app");
  const std::string account = saved["credential_id"];
  EXPECT_TRUE(account.starts_with("database:"));
  // The prefix "database:" takes 9 characters, which leaves 36 for the rest.
  EXPECT_EQ(account.size(), 45u);
  // The password sits in the keychain layer only.
  EXPECT_EQ(file_bytes(data() / "tarno.sqlite").find(secret), std::string::npos);
  // The daemon is still running, so recent commits may sit in the write-ahead log and not yet in
  // the main file. Both are searched.
  EXPECT_EQ(file_bytes(data() / "tarno.sqlite-wal").find(secret), std::string::npos);

  // A new name keeps the password; a new port without one drops it.
  saved["name"] = "Billing main";
  // The profile sent back carries its id, so this updates it. No password is given, and address,
  // port and username are unchanged.
  json renamed = result(*daemon, "database.profile.save", {{"profile", saved}});
  EXPECT_EQ(renamed["credential_id"], account);
  renamed["port"] = 6543;
  // The profile still names the old credential_id, yet the answer has null: the change from 5432
  // to 6543 decides, not the id the caller sends.
  json moved = result(*daemon, "database.profile.save", {{"profile", renamed}});
  EXPECT_TRUE(moved["credential_id"].is_null()) << moved.dump();

  // Validation and reading failures answer the profile codes.
  const struct {
    // The rows try the engine name "postgres" where "postgresql" is accepted, a password inside
    // the profile, a space in the address and a relative path. The path alone has a code of its
    // own.
    json profile;
    std::string code;
  } refusals[] = {
      {{{"name", "x"}, {"engine", "postgres"}}, "database_profile"},
      {{{"name", "x"}, {"engine", "sqlite"}, {"password", "p"}}, "database_profile"},
      {{{"name", "x"}, {"engine", "mysql"}, {"address", "a b"}, {"username", "u"}}, "database_profile"},
      {{{"name", "x"}, {"engine", "sqlite"}, {"file", "relative.db"}}, "database_file"},
  };
  for (const auto& refusal : refusals)
    EXPECT_EQ(error_code(*daemon, "database.profile.save", {{"profile", refusal.profile}}), refusal.code)
        << refusal.profile.dump();

  // Saved queries list in name order, and go with their profile.
  const std::string id = moved["id"];
  // Sent with "beta" first, so a list in order of saving would fail. "Alpha" and "alpha" are two
  // queries; which of them comes first is not checked.
  for (const char* name : {"beta", "Alpha", "alpha"})
    result(*daemon, "database.saved.save", {{"profile_id", id}, {"name", name}, {"sql", " SELECT 1 "}});
  json listed = result(*daemon, "database.saved.list", {{"profile_id", id}});
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2]["name"], "beta");
  // The SQL keeps its outer spaces, unlike the profile's name.
  EXPECT_EQ(listed[0]["sql"], " SELECT 1 ");
  // The query's id is right but the profile is not its own, so nothing is deleted and the next
  // call still finds the query.
  EXPECT_EQ(error_code(*daemon, "database.saved.delete", {{"id", listed[0]["id"]}, {"profile_id", "other"}}),
            "database_query_missing");
  EXPECT_EQ(result(*daemon, "database.saved.delete", {{"id", listed[0]["id"]}, {"profile_id", id}}), true);
  EXPECT_EQ(result(*daemon, "database.profile.delete", {{"id", id}}), true);
  // A deleted profile answers an error here, not an empty list.
  EXPECT_EQ(error_code(*daemon, "database.saved.list", {{"profile_id", id}}), "database_profile_missing");
  EXPECT_EQ(result(*daemon, "database.profile.list"), json::array());
}

TEST_F(DatabaseTarnod, SqliteSessionsOpenReconnectAndCloseAndProfilesRestoreFromABackup) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  const fs::path file = make_sqlite();
  json profile = {{"name", "Local"}, {"engine", "sqlite"}, {"file", file.string()}};
  // The test call takes a profile that has not been saved, so it needs no id.
  EXPECT_EQ(result(*daemon, "database.profile.test", {{"profile", profile}}), true);
  json saved = result(*daemon, "database.profile.save", {{"profile", profile}});
  const std::string id = saved["id"];

  json first = result(*daemon, "database.open", {{"profile_id", id}});
  EXPECT_EQ(first["kind"], "database");
  EXPECT_EQ(first["target"], "database:" + id);
  EXPECT_EQ(error_code(*daemon, "database.profile.delete", {{"id", id}}), "database_profile_active");
  // A running session needs no reconnect; one that went down is replaced and ends.
  EXPECT_EQ(error_code(*daemon, "database.open", {{"profile_id", id}, {"replace_session_id", first["id"]}}),
            "invalid_input");
  // Disconnecting leaves the session known by its id, which is why the next open can still name it
  // as the one to replace.
  EXPECT_EQ(result(*daemon, "database.disconnect", {{"id", first["id"]}}), true);
  json second = result(*daemon, "database.open", {{"profile_id", id}, {"replace_session_id", first["id"]}});
  // The replacement removed the first session, so its id no longer closes anything.
  EXPECT_EQ(error_code(*daemon, "database.close", {{"id", first["id"]}}), "operation_failed");
  EXPECT_EQ(result(*daemon, "database.disconnect", {{"id", second["id"]}}), true);
  // With this no session of the profile is left, and the delete below is not refused as active.
  EXPECT_EQ(result(*daemon, "database.close", {{"id", second["id"]}}), true);

  // Exported while the profile exists and restored after it is deleted, so the profile listed
  // afterwards can only come from the document.
  json document = result(*daemon, "configuration.export");
  ASSERT_EQ(document["entries"]["database_profiles"].size(), 1u);
  EXPECT_EQ(result(*daemon, "database.profile.delete", {{"id", id}}), true);
  json restored = result(*daemon, "configuration.restore", {{"backup", document}, {"confirm", true}});
  EXPECT_EQ(restored["restored"], true);
  json listed = result(*daemon, "database.profile.list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["file"], file.string());

  // A profile that breaks the rules refuses the backup with the rule's own
  // error.
  document["entries"]["database_profiles"][0]["data"]["file"] = "relative.db";
  EXPECT_EQ(error_code(*daemon, "configuration.restore", {{"backup", document}, {"confirm", true}}), "database_file");
}

TEST_F(DatabaseTarnod, PostgresSessionsOpenWithTheKeychainPasswordAndRefuseAWrongOne) {
  // Without a server to start the test is skipped, not failed.
  auto pg = tarno::testing::Postgres::start("pg-test-password");
  if (!pg) GTEST_SKIP() << pg.error();
  auto daemon = start();
  ASSERT_TRUE(daemon);
  json profile = {{"name", "PG"},          {"engine", "postgresql"}, {"address", "127.0.0.1"},
                  {"port", (*pg)->port()}, {"username", "postgres"}, {"database", "postgres"}};
  EXPECT_EQ(error_code(*daemon, "database.profile.test", {{"profile", profile}, {"password", "wrong"}}),
            "database_auth");
  json saved = result(*daemon, "database.profile.save", {{"profile", profile}, {"password", "pg-test-password"}});
  const std::string id = saved["id"];
  // No password is sent, so the session can open only with the one saved above.
  json session = result(*daemon, "database.open", {{"profile_id", id}});
  EXPECT_EQ(session["kind"], "database");
  // A password in the call goes before the saved one: the saved one would have opened the session.
  EXPECT_EQ(error_code(*daemon, "database.open", {{"profile_id", id}, {"password", "wrong"}}), "database_auth");
  // A changed port ends the open session.
  saved["port"] = tarno::testing::free_loopback_port();
  result(*daemon, "database.profile.save", {{"profile", saved}});
  // The ended session keeps its id until it is closed, as after a disconnect, so close still
  // answers true.
  EXPECT_EQ(result(*daemon, "database.close", {{"id", session["id"]}}), true);
}

}  // namespace
}  // namespace tarno::daemon::testing
