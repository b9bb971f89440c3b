// tarnod --clear-local-data, and the clear a daemon finishes at start-up.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include "tarnod_fixture.hpp"
#include "tarno/daemon/local_data_clear.hpp"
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
                      "tarno.pre-schema-x-2f1e8c34-95a1-4bd0-9c1e-0d6a5c3f7b21.sqlite", "Tarno.sqlite-wal",
                      "sync-replica-2f1e8c34-95a1-4bd0-9c1e-0d6a5c3f7b21.damaged", "sync-replica-x.damaged",
                      "sync-replica-2F1E8C34-95A1-4BD0-9C1E-0D6A5C3F7B21.damaged",
                      "sync-replica-2f1e8c34-95a1-4bd0-9c1e-0d6a5c3f7b21.damaged.txt"})
      touch(data() / name);
    touch(data() / kBackup);
    fs::create_directories(data() / "transfer-cleanup" / "pending");
    touch(data() / "transfer-cleanup" / "pending" / "job");
    fs::create_directories(dir / "outside");
    touch(dir / "outside" / "precious");
    fs::create_directory_symlink(dir / "outside", data() / "clients");
  }

  // Plants the replica row as the text (or blob) `row`, behind the store's back.
  void plant_replica(const std::string& row, bool blob = false) {
    const auto file = dir / "plant.sql";
    std::string quoted = row;
    for (std::size_t at = quoted.find('\''); at != std::string::npos; at = quoted.find('\'', at + 2))
      quoted.insert(at, "'");
    std::ofstream(file) << "INSERT OR REPLACE INTO metadata(kind,id,data) VALUES('sync_state','replica',"
                        << (blob ? "CAST('" + quoted + "' AS BLOB)" : "'" + quoted + "'") << ");\n";
    const std::string command = "sqlite3 '" + (data() / "tarno.sqlite").string() + "' < '" + file.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // The daemon's credential store, under the test's HOME.
  tarno::platform::FileSecretStore keychain{dir / ".local" / "share" / "tarno" / "keychain" /
                                            std::string(tarno::platform::kCredentialService)};

  const std::set<std::string> kept = {"tarnod.lock",
                                      "kept.txt",
                                      "tarno.sqlite-bak",
                                      "tarno.pre-schema-x-2f1e8c34-95a1-4bd0-9c1e-0d6a5c3f7b21.sqlite",
                                      "Tarno.sqlite-wal",
                                      "sync-replica-x.damaged",
                                      "sync-replica-2F1E8C34-95A1-4BD0-9C1E-0D6A5C3F7B21.damaged",
                                      "sync-replica-2f1e8c34-95a1-4bd0-9c1e-0d6a5c3f7b21.damaged.txt"};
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

// A copy of the store that a process ended while writing keeps its
// temporary name, with SQLite's files beside it, until the next start: a
// clear run before that takes them as the start would. Names that only
// look like them stay, and so do a directory and a link of such names,
// which neither the clear nor the start removes.
TEST_F(ClearTest, RemovesWhatACopyOfTheStoreCutShortLeft) {
  populate();
  const std::string uuid = "9b2d7c1e-4f3a-4e8b-a6d5-1c0f2e3b4a59";
  const std::string other = "0d6a5c3f-7b21-4bd0-9c1e-2f1e8c3495a1";
  const std::string migration = "tarno.pre-schema-3-2f1e8c34-95a1-4bd0-9c1e-0d6a5c3f7b21.sqlite";
  const std::string temporary = migration + ".tarno-" + uuid;
  const std::string restore_temporary = "before-restore-" + uuid + ".sqlite.tarno-" + uuid;
  enum class Kind { file, copy, directory, link };
  struct Planted {
    fs::path name;  // under the data directory
    bool removed;
    Kind kind = Kind::file;
  };
  const Planted planted[] = {
      // Whole copies of the store, as a copy that ran to its last write leaves them.
      {temporary, true, Kind::copy},
      {temporary + "-wal", true},
      {temporary + "-shm", true},
      {temporary + "-journal", true},
      // The UUID read as the start reads it, in either case.
      {migration + ".tarno-" + "9B2D7C1E-4F3A-4E8B-A6D5-1C0F2E3B4A59", true},
      {fs::path("backups") / restore_temporary, true, Kind::copy},
      {fs::path("backups") / (restore_temporary + "-journal"), true},
      // Look-alikes.
      {migration + ".tarno-9b2d7c1e-4f3a-4e8b-a6d5-1c0f2e3b4a5g", false},
      {migration + ".tarno-" + uuid.substr(1), false},
      {migration + "-tarno-" + uuid, false},
      {migration + ".tarno-" + uuid + ".sqlite", false},
      {temporary + "-wal.old", false},
      {temporary + "-bak", false},
      {"tarno.pre-schema-x-2f1e8c34-95a1-4bd0-9c1e-0d6a5c3f7b21.sqlite.tarno-" + uuid, false},
      {".tarno-" + uuid, false},
      // A restore writes its copies in backups/ only.
      {restore_temporary, false},
      // The right names, but not files a copy writes.
      {migration + ".tarno-" + other, false, Kind::directory},
      {migration + ".tarno-" + other + "-wal", false, Kind::link},
  };
  fs::create_directories(data() / "backups");
  std::set<std::string> stay = kept;
  for (const auto& p : planted) {
    switch (p.kind) {
      case Kind::file:
        touch(data() / p.name);
        break;
      case Kind::copy:
        fs::copy_file(data() / "tarno.sqlite", data() / p.name);
        break;
      case Kind::directory:
        fs::create_directory(data() / p.name);
        touch(data() / p.name / "inside");
        break;
      case Kind::link:
        fs::create_symlink(dir / "outside" / "precious", data() / p.name);
        break;
    }
    if (!p.removed) stay.insert(p.name.string());
  }

  auto r = run({"--clear-local-data"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const auto& p : planted) EXPECT_EQ(fs::exists(fs::symlink_status(data() / p.name)), !p.removed) << p.name;
  EXPECT_EQ(entries(data()), stay);
  EXPECT_TRUE(fs::exists(dir / "outside" / "precious"));

  // The start that comes next goes by the same rule.
  auto daemon = start();
  ASSERT_TRUE(daemon);
  ASSERT_EQ(daemon->stop(), 0);
  for (const auto& p : planted) {
    if (p.kind == Kind::directory || p.kind == Kind::link) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(data() / p.name))) << p.name;
    }
  }
  EXPECT_TRUE(fs::exists(data() / (migration + ".tarno-" + other) / "inside"));
  EXPECT_TRUE(fs::exists(dir / "outside" / "precious"));
}

const std::string kAccount = "2f1e3d4c-5b6a-4789-8a7b-6c5d4e3f2a1b";
const std::string kOther = "7a1c9e2b-3d4f-4a5b-8c6d-9e0f1a2b3c4d";

TEST_F(ClearTest, RemovesTheSyncReplicasTokenAndKeyAndClearsAReplicaThatDoesNotRead) {
  if (std::system("command -v sqlite3 >/dev/null") != 0) GTEST_SKIP() << "the sqlite3 tool is not installed";
  const std::string account = kAccount;
  const std::string whole =
      R"({"url":"http://127.0.0.1:9/","account":")" + account +
      R"(","generation":"6f9619ff-8b86-4d01-b42d-00c04fc964ff","epoch":"1b4e28ba-2fa1-4d2d-883f-0016d3cca427",)"
      R"("cursor":-1,"vault":{"nonce":"n","ciphertext":"c"},"vault_version":0,"paused":false,"base":{},)"
      R"("conflicts":{},"pending":[]})";
  const std::string sandbox = R"({"account":")" + account +
                              R"(","oauth":{"profile":{"issuer":"http://127.0.0.1:9/","resource":"r","client_id":"c",)"
                              R"("redirect_uri":"app.tarno.sbx:/callback"},"subject":"s"}})";
  // Another replica's items, of the same user's keychain.
  const std::set<std::string> other = {"sync-token:" + kOther, "sync-key:" + kOther};
  const std::set<std::string> ours = {"sync-token:" + account, "sync-key:" + account, "sync-token:sandbox:" + account,
                                      "sync-key:sandbox:" + account};
  std::set<std::string> every_replica = ours;
  every_replica.insert(other.begin(), other.end());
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
      // One that does not cannot tell its items from another replica's:
      // every replica's go.
      {"a replica without its account", R"({"url":"x"})", every_replica},
      {"a replica whose account is no UUID", R"({"account":"someone"})", every_replica},
      {"a row that is no JSON", "{not json", every_replica},
      {"a replica stored as a blob", whole, {"sync-token:" + account, "sync-key:" + account}, true},
  };
  std::set<std::string> planted = every_replica;
  planted.insert({"unrelated", "sync-tokens", "sync-login:x"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    populate();
    for (const auto& name : planted) ASSERT_TRUE(keychain.put(name, "secret"));
    ASSERT_NO_FATAL_FAILURE(plant_replica(c.row, c.blob));

    auto cleared = run({"--clear-local-data"});
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_EQ(cleared.err, "");
    EXPECT_EQ(entries(data()), kept);
    for (const auto& name : planted) EXPECT_EQ(bool(keychain.get(name)), !c.removed.contains(name)) << name;
  }
}

// The start keeps a copy of a replica row that does not read beside the
// store; the clear takes the copy with the row, and the keychain items no
// row names any more.
TEST_F(ClearTest, LeavesNoCopyOfADamagedReplicaThatTheDaemonKeptAside) {
  if (std::system("command -v sqlite3 >/dev/null") != 0) GTEST_SKIP() << "the sqlite3 tool is not installed";
  {
    auto first = start();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->stop(), 0);
  }
  const std::string row = R"({"url":"http://127.0.0.1:9/","account":)";
  ASSERT_NO_FATAL_FAILURE(plant_replica(row));
  for (const auto& name : {"sync-token:" + kAccount, "sync-key:" + kAccount, std::string("unrelated")})
    ASSERT_TRUE(keychain.put(name, "secret"));
  // Its start keeps the row aside.
  populate();
  // Beside the copy populate() planted.
  std::vector<fs::path> copies;
  for (const auto& name : entries(data()))
    if (name.starts_with("sync-replica-") && !kept.contains(name) &&
        name != "sync-replica-2f1e8c34-95a1-4bd0-9c1e-0d6a5c3f7b21.damaged")
      copies.push_back(data() / name);
  ASSERT_EQ(copies.size(), 1u);
  std::ifstream in(copies[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), row);

  auto cleared = run({"--clear-local-data"});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_EQ(cleared.err, "");
  EXPECT_EQ(entries(data()), kept);
  EXPECT_FALSE(keychain.get("sync-token:" + kAccount));
  EXPECT_FALSE(keychain.get("sync-key:" + kAccount));
  EXPECT_TRUE(keychain.get("unrelated"));
}

// A keychain that keeps its items but cannot list them, as some cannot.
class UnlistedKeychain final : public tarno::platform::SecretStore {
 public:
  std::expected<void, tarno::platform::SecretError> put(std::string_view account, std::string_view secret) override {
    return items_.put(account, secret);
  }
  std::expected<tarno::platform::SecretBuffer, tarno::platform::SecretError> get(std::string_view account) override {
    return items_.get(account);
  }
  std::expected<void, tarno::platform::SecretError> remove(std::string_view account) override {
    return items_.remove(account);
  }

 private:
  tarno::platform::MemorySecretStore items_;
};

// Standard error of this process while it lives, read back as text.
class CapturedStderr {
 public:
  explicit CapturedStderr(const fs::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  std::string text() {
    restore();
    std::ifstream in(file_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

// Where the keychain cannot list the items of a replica row that names
// none, the clear goes on and says on standard error which stay.
TEST_F(ClearTest, SaysWhichReplicaItemsRemainWhereTheKeychainCannotListThem) {
  if (std::system("command -v sqlite3 >/dev/null") != 0) GTEST_SKIP() << "the sqlite3 tool is not installed";
  populate();
  ASSERT_NO_FATAL_FAILURE(plant_replica("{not json"));
  auto unlisted = std::make_shared<UnlistedKeychain>();
  const std::set<std::string> planted = {"sync-token:" + kAccount, "sync-key:" + kAccount};
  for (const auto& name : planted) ASSERT_TRUE(unlisted->put(name, "secret"));
  auto previous = tarno::platform::set_secret_store_for_testing(unlisted);
  std::expected<void, tarno::protocol::Error> cleared;
  std::string err;
  {
    CapturedStderr captured(dir / "stderr");
    cleared = tarno::daemon::clear_stopped_data(data());
    err = captured.text();
  }
  tarno::platform::set_secret_store_for_testing(previous);
  EXPECT_TRUE(cleared) << cleared.error().report();
  EXPECT_EQ(err,
            "Warning: the keychain items whose accounts begin with sync-token: remain: This keychain cannot list its "
            "items\n"
            "Warning: the keychain items whose accounts begin with sync-key: remain: This keychain cannot list its "
            "items\n");
  for (const auto& name : planted) EXPECT_TRUE(unlisted->get(name)) << name;
  EXPECT_EQ(entries(data()), kept);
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
