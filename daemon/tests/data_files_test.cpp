// What the real tarnod leaves in its data directory is for its user alone:
// every file it creates there is 0600, every folder 0700, sockets included,
// after the start and after writes of every kind.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tarno/testing/eventually.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each entry under the data directory whose mode is not owner-only, with
// that mode; an empty list when all are.
std::vector<std::string> open_to_others(const fs::path& data) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    const unsigned mode = st.st_mode & 07777;
    const unsigned wanted = S_ISDIR(st.st_mode) ? 0700u : 0600u;
    if (mode != wanted) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%o", mode);
      out.push_back(fs::relative(entry.path(), data).string() + " " + octal);
    }
  }
  return out;
}

class DataFilesTest : public TarnodTest {
 protected:
  json result(Daemon& daemon, std::string_view method, const json& params) {
    auto answer = daemon.call(method, params);
    EXPECT_TRUE(answer && answer->contains("result"))
        << method << ": " << (answer ? answer->dump() : answer.error().message);
    return answer && answer->contains("result") ? (*answer)["result"] : json();
  }
};

TEST_F(DataFilesTest, EverythingTheDaemonCreatesIsItsUsersAlone) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  // Answered once the store is open.
  ASSERT_TRUE(daemon->call("hello"));
  ASSERT_TRUE(fs::exists(data() / "tarno.sqlite"));
  EXPECT_EQ(open_to_others(data()), std::vector<std::string>{});

  // Writes of the store (its journal and shared memory included), an agent
  // token file, a restore with its copy of the store, a shell's integration.
  result(*daemon, "settings.update", {{"mcp_enabled", true}, {"shell", "/bin/sh"}});
  result(*daemon, "grants.save",
         {{"grant", {{"id", ""}, {"name", "agent"}, {"hosts", json::array()}, {"capabilities", json::array()}}}});
  const json backup = result(*daemon, "configuration.export", nullptr);
  result(*daemon, "configuration.restore", {{"backup", backup}, {"confirm", true}});
  for (const char* shell : {"/usr/bin/zsh", "/bin/zsh"}) {
    if (!fs::exists(shell)) continue;
    result(*daemon, "settings.update", {{"shell", shell}});
    EXPECT_TRUE(result(*daemon, "terminal.open", json::object()).is_boolean());
    const json opened = {{"id", daemon->focused_session()}};
    ASSERT_FALSE(opened["id"].get<std::string>().empty());
    tarno::testing::eventually([&] { return fs::exists(data() / "shell" / ".zshrc"); });
    EXPECT_TRUE(fs::exists(data() / "shell" / ".zshrc"));
    result(*daemon, "terminal.close", {{"id", opened["id"]}});
    break;
  }
  EXPECT_TRUE(fs::exists(data() / "tarno.sqlite-wal"));
  EXPECT_EQ(open_to_others(data()), std::vector<std::string>{});
  EXPECT_EQ(daemon->stop(), 0);
  EXPECT_EQ(open_to_others(data()), std::vector<std::string>{});
}

TEST_F(DataFilesTest, StoreFilesLeftOpenToOthersAreClosedAtTheStart) {
  {
    auto first = start();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->stop(), 0);
  }
  for (const char* name : {"tarno.sqlite", "tarnod.lock"}) fs::permissions(data() / name, fs::perms(0644));
  std::ofstream(data() / "tarno.sqlite-shm").close();
  fs::permissions(data() / "tarno.sqlite-shm", fs::perms(0644));

  auto daemon = start();
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->call("hello"));
  EXPECT_EQ(open_to_others(data()), std::vector<std::string>{});
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
}  // namespace tarno::daemon::testing
