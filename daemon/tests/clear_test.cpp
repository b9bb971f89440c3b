// tarnod --clear-local-data, and the clear a daemon finishes at start-up.
#include <fstream>
#include <set>

#include "tarnod_fixture.hpp"
#include "tarno/platform/secret_store.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

const std::string kBackup = "tarno.pre-schema-7-2f1e8c34-95a1-4bd0-9c1e-0d6a5c3f7b21.sqlite";

class ClearTest : public TarnodTest {
 protected:
  // A data directory as a daemon leaves it, plus the clear's other names,
  // names it must leave, and a link to a directory outside.
  void populate() {
    auto daemon = start();
    ASSERT_TRUE(daemon);
    ASSERT_EQ(daemon->stop(), 0);
    for (auto name : {"notifications.sqlite-journal", "notifications.sqlite", "notifications.sqlite-wal",
                      "recordings-v2.sqlite", "mcp-http-port", "startup.log", "kept.txt", "tarno.sqlite-bak",
                      "tarno.pre-schema-x-2f1e8c34-95a1-4bd0-9c1e-0d6a5c3f7b21.sqlite", "Tarno.sqlite-wal"})
      touch(data() / name);
    touch(data() / kBackup);
    fs::create_directories(data() / "transfer-cleanup" / "pending");
    touch(data() / "transfer-cleanup" / "pending" / "job");
    fs::create_directories(dir / "outside");
    touch(dir / "outside" / "precious");
    fs::create_directory_symlink(dir / "outside", data() / "clients");
  }

  const std::set<std::string> kept = {"tarnod.lock", "kept.txt", "tarno.sqlite-bak",
                                      "tarno.pre-schema-x-2f1e8c34-95a1-4bd0-9c1e-0d6a5c3f7b21.sqlite",
                                      "Tarno.sqlite-wal"};
};

TEST_F(ClearTest, RemovesTheLocalDataAndKeepsEverythingElse) {
  populate();
  ASSERT_TRUE(fs::exists(data() / "tarno.sqlite"));
  auto r = run({"--clear-local-data"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty() && r.out.empty());
  EXPECT_EQ(entries(data()), kept);
  EXPECT_TRUE(fs::exists(dir / "outside" / "precious"));
}

TEST_F(ClearTest, RemovesTheSyncReplicasTokenAndKeyAndClearsAReplicaThatDoesNotRead) {
  if (std::system("command -v sqlite3 >/dev/null") != 0) GTEST_SKIP() << "the sqlite3 tool is not installed";
  // The daemon's credential store, under the test's HOME.
  tarno::platform::FileSecretStore keychain(dir / ".local" / "share" / "tarno" / "keychain" /
                                            std::string(tarno::platform::kCredentialService));
  const std::string account = "2f1e3d4c-5b6a-4789-8a7b-6c5d4e3f2a1b";
  const std::string whole =
      R"({"url":"http://127.0.0.1:9/","account":")" + account +
      R"(","generation":"6f9619ff-8b86-4d01-b42d-00c04fc964ff","epoch":"1b4e28ba-2fa1-4d2d-883f-0016d3cca427",)"
      R"("cursor":-1,"vault":{"nonce":"n","ciphertext":"c"},"vault_version":0,"paused":false,"base":{},)"
      R"("conflicts":{},"pending":[]})";
  const std::string sandbox = R"({"account":")" + account +
                              R"(","oauth":{"profile":{"issuer":"http://127.0.0.1:9/","resource":"r","client_id":"c",)"
                              R"("redirect_uri":"app.tarno.sbx:/callback"},"subject":"s"}})";
  struct Case {
    const char* name;
    std::string row;
    // The sync accounts the clear removes; the others stay.
    std::set<std::string> removed;
    // Stored with the blob storage class rather than as text.
    bool blob = false;
  };
  const Case cases[] = {
      {"a replica that reads", whole, {"sync-token:" + account, "sync-key:" + account}},
      // A damaged row still names its keychain items by its account.
      {"a replica missing members",
       R"({"url":"x","account":")" + account + R"("})",
       {"sync-token:" + account, "sync-key:" + account}},
      {"a damaged sandbox replica", sandbox, {"sync-token:sandbox:" + account, "sync-key:sandbox:" + account}},
      {"a replica without its account", R"({"url":"x"})", {}},
      {"a row that is no JSON", "{not json", {}},
      {"a replica stored as a blob", whole, {"sync-token:" + account, "sync-key:" + account}, true},
  };
  const std::set<std::string> planted = {"sync-token:" + account, "sync-key:" + account,
                                         "sync-token:sandbox:" + account, "sync-key:sandbox:" + account, "unrelated"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    populate();
    for (const auto& name : planted) ASSERT_TRUE(keychain.put(name, "secret"));
    const auto file = dir / "plant.sql";
    std::string row = c.row;
    for (std::size_t at = row.find('\''); at != std::string::npos; at = row.find('\'', at + 2)) row.insert(at, "'");
    std::ofstream(file) << "INSERT OR REPLACE INTO metadata(kind,id,data) VALUES('sync_state','replica',"
                        << (c.blob ? "CAST('" + row + "' AS BLOB)" : "'" + row + "'") << ");\n";
    const std::string command = "sqlite3 '" + (data() / "tarno.sqlite").string() + "' < '" + file.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);

    auto cleared = run({"--clear-local-data"});
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_EQ(entries(data()), kept);
    for (const auto& name : planted) EXPECT_EQ(bool(keychain.get(name)), !c.removed.contains(name)) << name;
  }
}

TEST_F(ClearTest, RefusesAStoreThatIsNoDatabase) {
  fs::create_directories(data());
  fs::permissions(data(), fs::perms::owner_all);
  touch(data() / "startup.log");
  std::ofstream(data() / "tarno.sqlite") << "not a database, but long enough to be read as one's header......";
  auto r = run({"--clear-local-data"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_TRUE(fs::exists(data() / "tarno.sqlite"));
  EXPECT_TRUE(fs::exists(data() / "startup.log"));
  EXPECT_TRUE(fs::exists(data() / "clear-local-data.pending"));
}

TEST_F(ClearTest, OnAMissingDirectoryLeavesOnlyTheLock) {
  auto r = run({"--clear-local-data"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entries(data()), std::set<std::string>{"tarnod.lock"});
  EXPECT_EQ(mode_of(data()), 0700u);
}

TEST_F(ClearTest, RefusesWhileADaemonServes) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  const auto before = entries(data());
  auto r = run({"--clear-local-data"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: " + std::string(kInUse) + "\n")) << r.err;
  // Nothing removed and no marker written (the daemon's own store files may come and go).
  const auto after = entries(data());
  for (const auto& name : before) {
    if (name.find(".sqlite-") == std::string::npos) {
      EXPECT_TRUE(after.contains(name)) << name;
    }
  }
  EXPECT_FALSE(after.contains("clear-local-data.pending"));
  EXPECT_TRUE(daemon->call("hello"));
  EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(ClearTest, APendingClearRunsBeforeTheDaemonServes) {
  populate();
  touch(data() / "clear-local-data.pending");
  auto daemon = start();
  ASSERT_TRUE(daemon);
  auto names = entries(data());
  EXPECT_FALSE(names.contains("clear-local-data.pending"));
  EXPECT_FALSE(names.contains(kBackup));
  EXPECT_FALSE(names.contains("startup.log"));
  EXPECT_TRUE(names.contains("kept.txt"));
  EXPECT_TRUE(fs::exists(dir / "outside" / "precious"));
  EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(ClearTest, AStoreThatIsNoRegularFileStopsTheClearAndTheStart) {
  fs::create_directories(data() / "tarno.sqlite");
  touch(data() / "startup.log");
  touch(data() / "clear-local-data.pending");
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: The local database is not a regular file\n");
  EXPECT_TRUE(fs::exists(data() / "clear-local-data.pending"));
  EXPECT_TRUE(fs::exists(data() / "startup.log"));
  EXPECT_FALSE(fs::exists(data() / "tarnod.sock"));

  auto again = run({"--clear-local-data"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: The local database is not a regular file\n");
}

}  // namespace
}  // namespace tarno::daemon::testing
