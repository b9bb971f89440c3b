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

TEST_F(ClearTest, RemovesTheSyncReplicasTokenAndKeyAndRefusesAReplicaThatDoesNotRead) {
  if (std::system("command -v sqlite3 >/dev/null") != 0) GTEST_SKIP() << "the sqlite3 tool is not installed";
  populate();
  // The daemon's credential store, under the test's HOME.
  tarno::platform::FileSecretStore keychain(dir / ".local" / "share" / "tarno" / "keychain" /
                                            std::string(tarno::platform::kCredentialService));
  const std::string account = "2f1e3d4c-5b6a-4789-8a7b-6c5d4e3f2a1b";
  for (const std::string& name : {"sync-token:" + account, "sync-key:" + account, std::string("unrelated")})
    ASSERT_TRUE(keychain.put(name, "secret"));
  auto plant = [&](const std::string& text) {
    const auto file = dir / "plant.sql";
    std::ofstream(file) << "INSERT OR REPLACE INTO metadata(kind,id,data) VALUES('sync_state','replica','" << text
                        << "');\n";
    const std::string command = "sqlite3 '" + (data() / "tarno.sqlite").string() + "' < '" + file.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  };

  plant(R"({"url":"x"})");
  auto refused = run({"--clear-local-data"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("missing field `account`"), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::exists(data() / "tarno.sqlite"));
  EXPECT_TRUE(keychain.get("sync-key:" + account));

  plant(R"({"url":"http://127.0.0.1:9/","account":")" + account +
        R"(","generation":"6f9619ff-8b86-4d01-b42d-00c04fc964ff","epoch":"1b4e28ba-2fa1-4d2d-883f-0016d3cca427",)"
        R"("cursor":-1,"vault":{"nonce":"n","ciphertext":"c"},"vault_version":0,"paused":false,"base":{},)"
        R"("conflicts":{},"pending":[]})");
  auto cleared = run({"--clear-local-data"});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_FALSE(keychain.get("sync-token:" + account));
  EXPECT_FALSE(keychain.get("sync-key:" + account));
  EXPECT_TRUE(keychain.get("unrelated"));
  EXPECT_FALSE(fs::exists(data() / "tarno.sqlite"));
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
