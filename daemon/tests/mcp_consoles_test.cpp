// Agent serial consoles on the real tarnod: a socat pty pair whose far end
// echoes what it gets, two desktop-saved serial profiles, MCP on, a console
// grant and a managing grant, and the node tests of
// mcp/tests/node/consoles.test.mjs driving them through the MCP SDK; and
// consoles ended from each side many times in a row
// (mcp/tests/node/console_ends.test.mjs).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "mcp_node_fixture.hpp"
#include "tarno/testing/socat_pty.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarno::testing::PtyPair;

using McpConsoles = McpNodeTest;

TEST_F(McpConsoles, NodeClients) {
  auto pty = PtyPair::start(dir.path());
  if (!pty) GTEST_SKIP() << pty.error();
  tarno::testing::EchoDevice echo((*pty)->far());
  ASSERT_TRUE(echo.is_open());
  auto started = Daemon::start(options());
  ASSERT_TRUE(started) << started.error();
  daemon.emplace(std::move(*started));

  const std::string profile =
      result("serial.save", {{"profile", json{{"name", "bench psu"}, {"port", (*pty)->near().string()}}}})
          .value("id", "");
  // Never opened: it only stands for another console target.
  const std::string other =
      result("serial.save", {{"profile", json{{"name", "spare"}, {"port", "/dev/ttyS63"}}}}).value("id", "");
  ASSERT_FALSE(profile.empty() || other.empty());

  const std::string url = enable_mcp();
  const json consoles = result("grants.save", {{"grant",
                                                {{"id", ""},
                                                 {"name", "consoles"},
                                                 {"hosts", {"serial:" + profile, "serial:" + other, "local"}},
                                                 {"capabilities", {"serial.shell", "exec"}}}}});
  const json manager = result("grants.save", {{"grant",
                                               {{"id", ""},
                                                {"name", "serial manager"},
                                                {"hosts", {"serial:" + profile, "serial:" + other}},
                                                {"capabilities", {"serial.manage"}}}}});

  run_node("consoles.test.mjs",
           {"TARNO_MCP_URL=" + url, "TARNO_CONSOLE_TOKEN=" + consoles["token"].get<std::string>(),
            "TARNO_MANAGER_TOKEN=" + manager["token"].get<std::string>(), "TARNO_PROFILE=" + profile,
            "TARNO_OTHER_PROFILE=" + other, "TARNO_SOCAT_PID=" + std::to_string((*pty)->pid())},
           "pass 3");
}

// Each round has a pty pair of its own with an echoing far end, since a
// hang-up ends its pair; the daemon's stop under the last console must be
// clean (a ThreadSanitizer build fails its exit on any race).
TEST_F(McpConsoles, EndedFromEachSideManyTimesInARow) {
  constexpr int kRounds = 6;
  struct Round {
    std::unique_ptr<PtyPair> pair;
    std::unique_ptr<tarno::testing::EchoDevice> echo;
    std::string end;
  };
  std::vector<Round> rounds;
  for (const char* end : {"device_hangs_up", "closed"})
    for (int i = 0; i < kRounds; ++i) rounds.push_back({nullptr, nullptr, end});
  rounds.push_back({nullptr, nullptr, "daemon_stops"});
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const fs::path home = dir.path() / ("pair-" + std::to_string(i));
    fs::create_directories(home);
    auto pty = PtyPair::start(home);
    if (!pty) GTEST_SKIP() << pty.error();
    rounds[i].pair = std::move(*pty);
    rounds[i].echo = std::make_unique<tarno::testing::EchoDevice>(rounds[i].pair->far());
    ASSERT_TRUE(rounds[i].echo->is_open());
  }
  auto started = Daemon::start(options());
  ASSERT_TRUE(started) << started.error();
  daemon.emplace(std::move(*started));

  json listed = json::array();
  json hosts = json::array();
  for (auto& round : rounds) {
    const std::string profile =
        result("serial.save", {{"profile", json{{"name", "echo"}, {"port", round.pair->near().string()}}}})
            .value("id", "");
    ASSERT_FALSE(profile.empty());
    hosts.push_back("serial:" + profile);
    listed.push_back({{"profile", profile}, {"socat_pid", round.pair->pid()}, {"end", round.end}});
  }
  const std::string url = enable_mcp();
  const json consoles = grant("consoles", hosts, {"serial.shell"});
  run_node("console_ends.test.mjs",
           {"TARNO_MCP_URL=" + url, "TARNO_CONSOLE_TOKEN=" + consoles["token"].get<std::string>(),
            "TARNO_ROUNDS=" + listed.dump(), "TARNOD_PID=" + std::to_string(daemon->pid())},
           "ended {\"device_hangs_up\":6,\"closed\":6,\"daemon_stops\":1}");
  EXPECT_EQ(daemon->wait_exit(30s), 0) << daemon->stderr_text();
  daemon.reset();
}

}  // namespace
}  // namespace tarno::daemon::testing
