// The copy of the store that configuration.restore leaves in backups/,
// through the real tarnod: a restore killed while it writes the copy leaves
// no broken copy under a copy's name, and the next start removes what it
// left; a restore that runs to its end leaves a whole copy that holds the
// configuration it replaced.
#include <sqlite3.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_calls.hpp"
#include "tarno/testing/file_bytes.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Enough pages that the copy is written in many steps, so that a kill at
// its first write lands well inside it.
constexpr int kPaddingMiB = 64;

json host(std::string_view id) {
  return {{"id", id}, {"name", id}, {"address", std::string(id) + ".example.net"}, {"username", "u"}};
}

bool copy_name(const std::string& name) { return name.starts_with("before-restore-") && name.ends_with(".sqlite"); }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// "ok" when the copy opens as a whole database that holds the hosts
// `hosts` (in id order), else what is wrong with it.
std::string check_copy(const fs::path& copy, const std::vector<std::string>& hosts) {
  sqlite3* db = nullptr;
  if (sqlite3_open(copy.c_str(), &db) != SQLITE_OK) {
    std::string error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return "open: " + error;
  }
  std::vector<std::string> rows;
  auto column = [](void* out, int, char** values, char**) {
    static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "");
    return 0;
  };
  char* message = nullptr;
  std::string verdict;
  if (sqlite3_exec(db, "PRAGMA integrity_check", column, &rows, &message) != SQLITE_OK) {
    verdict = std::string("integrity_check: ") + (message ? message : "");
  } else if (rows != std::vector<std::string>{"ok"}) {
    verdict = "integrity_check: " + (rows.empty() ? std::string("no answer") : rows.front());
  } else {
    rows.clear();
    if (sqlite3_exec(db, "SELECT id FROM metadata WHERE kind='hosts' ORDER BY id", column, &rows, &message) !=
        SQLITE_OK)
      verdict = std::string("hosts: ") + (message ? message : "");
    else if (rows != hosts)
      verdict = "hosts: " + json(rows).dump();
    else
      verdict = "ok";
  }
  sqlite3_free(message);
  sqlite3_close(db);
  return verdict;
}

class RestoreCopy : public TarnodTest {
 protected:
  // A store that holds the host "before" and kPaddingMiB of other pages.
  void make_store() {
    {
      auto daemon = start();
      ASSERT_TRUE(daemon);
      result(*daemon, "hosts.save", {{"host", host("before")}});
      ASSERT_EQ(daemon->stop(), 0);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data() / "tarno.sqlite").c_str(), &db), SQLITE_OK);
    const std::string fill =
        "CREATE TABLE padding(b BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
        std::to_string(kPaddingMiB * 16) + ") INSERT INTO padding SELECT randomblob(65536) FROM n;";
    EXPECT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  // The exported configuration with the host "after" in place of "before".
  static json replaced_configuration(const Daemon& daemon) {
    json document = result(daemon, "configuration.export", json::object());
    document["entries"]["hosts"] = json::array({{{"id", "after"}, {"data", host("after")}}});
    return document;
  }
};

TEST_F(RestoreCopy, ARestoreKilledWhileItCopiesTheStoreLeavesNoBrokenCopy) {
  make_store();
  if (HasFatalFailure()) return;
  const fs::path backups = data() / "backups";
  fs::create_directories(backups);
  fs::permissions(backups, fs::perms::owner_all);

  auto daemon = start();
  ASSERT_TRUE(daemon);
  const json document = replaced_configuration(*daemon);

  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, backups.c_str(), IN_MODIFY), 0);
  auto client = daemon->connect();
  ASSERT_TRUE(client);
  const std::string& token = daemon->admin_token();
  ASSERT_TRUE(client->send_request(1, "configuration.restore", {{"backup", document}, {"confirm", true}}, &token));

  // Killed at the first write of the copy's own file (not of a journal
  // beside it): many more are to come.
  std::string written;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (written.empty() && Clock::now() < deadline) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      const std::string name = event->len > 0 ? event->name : "";
      if (name.starts_with("before-restore-") && !name.ends_with("-journal")) written = name;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  if (!written.empty()) ::kill(daemon->pid(), SIGKILL);
  ::close(watch);
  ASSERT_FALSE(written.empty()) << "the copy was never written";
  ASSERT_EQ(daemon->wait_exit(std::chrono::seconds(30)), 128 + SIGKILL);
  // The restore was cut short: it never answered.
  auto answered = client->read_line(std::chrono::seconds(5));
  ASSERT_FALSE(answered) << "the copy was done before the kill: " << *answered;

  bool partial = false;
  for (const auto& name : names_in(backups)) {
    if (copy_name(name))
      EXPECT_EQ(check_copy(backups / name, {"before"}), "ok") << name;
    else
      partial = partial || name.starts_with(written);
  }
  EXPECT_TRUE(partial) << "nothing of the copy under way was left: " << json(names_in(backups)).dump();

  // The next start removes it, and the restore was never made.
  auto again = start();
  ASSERT_TRUE(again);
  // Answered once the core is open, and with it the data directory swept.
  const json hosts = result(*again, "hosts.list", nullptr);
  ASSERT_EQ(hosts.size(), 1u) << hosts.dump();
  EXPECT_EQ(hosts[0]["id"], "before");
  EXPECT_EQ(json(names_in(backups)), json::array());
  EXPECT_EQ(again->stop(), 0);
}

TEST_F(RestoreCopy, ARestoreLeavesAWholeCopyOfTheConfigurationItReplaced) {
  make_store();
  if (HasFatalFailure()) return;
  auto daemon = start();
  ASSERT_TRUE(daemon);
  const json restored =
      result(*daemon, "configuration.restore", {{"backup", replaced_configuration(*daemon)}, {"confirm", true}},
             std::chrono::seconds(60));
  ASSERT_TRUE(restored.contains("backup_path")) << restored.dump();
  const fs::path copy = restored["backup_path"].get<std::string>();
  EXPECT_EQ(copy.parent_path(), data() / "backups");
  EXPECT_EQ(json(names_in(data() / "backups")), json::array({copy.filename().string()}));
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_EQ(check_copy(copy, {"before"}), "ok");
  const json hosts = result(*daemon, "hosts.list", nullptr);
  ASSERT_EQ(hosts.size(), 1u) << hosts.dump();
  EXPECT_EQ(hosts[0]["id"], "after");
  EXPECT_EQ(daemon->stop(), 0);
}

// What start-up removes of the copies' temporaries, and what it leaves: a
// finished copy, names of other files, and anything that is not a regular
// file.
TEST_F(RestoreCopy, StartRemovesOnlyTheTemporariesOfCopies) {
  constexpr std::string_view kCopy = "0aed352d-acbb-4bee-8337-62759668886b";
  constexpr std::string_view kTemporary = ".tarno-2d860138-7387-4544-909f-351a21d08609";
  const std::string schema = "tarno.pre-schema-2-" + std::string(kCopy) + ".sqlite";
  const std::string restore = "before-restore-" + std::string(kCopy) + ".sqlite";
  enum class Kind { file, directory, link };
  struct Case {
    std::string where;  // "" for the data directory
    std::string name;
    Kind kind;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"", schema + std::string(kTemporary), Kind::file, true},
      {"", schema + std::string(kTemporary) + "-journal", Kind::file, true},
      {"", schema, Kind::file, false},
      {"", "notes.sqlite" + std::string(kTemporary), Kind::file, false},
      {"", restore + std::string(kTemporary), Kind::file, false},
      {"", schema + ".tarno-not-a-uuid", Kind::file, false},
      {"backups", restore + std::string(kTemporary), Kind::file, true},
      {"backups", restore + std::string(kTemporary) + "-journal", Kind::file, true},
      {"backups", restore + std::string(kTemporary) + "-wal", Kind::file, true},
      {"backups", restore, Kind::file, false},
      {"backups", restore + std::string(kTemporary) + ".old", Kind::file, false},
      {"backups", schema + std::string(kTemporary), Kind::file, false},
      {"backups", "before-restore-x.sqlite" + std::string(kTemporary), Kind::file, false},
      {"backups", restore + ".tarno-3d860138-7387-4544-909f-351a21d08609", Kind::directory, false},
      {"backups", restore + ".tarno-4d860138-7387-4544-909f-351a21d08609", Kind::link, false},
  };
  fs::create_directories(data() / "backups");
  const fs::path outside = dir / "outside";
  tarno::testing::write_file(outside, "kept");
  for (const auto& c : cases) {
    const fs::path path = data() / c.where / c.name;
    if (c.kind == Kind::file) tarno::testing::write_file(path, "partial");
    if (c.kind == Kind::directory) fs::create_directory(path);
    if (c.kind == Kind::link) fs::create_symlink(outside, path);
  }

  auto daemon = start();
  ASSERT_TRUE(daemon);
  // Answered once the core is open, and with it the data directory swept.
  result(*daemon, "hello", nullptr);
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(fs::symlink_status(data() / c.where / c.name)), !c.removed) << c.where << "/" << c.name;
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
}  // namespace tarno::daemon::testing
