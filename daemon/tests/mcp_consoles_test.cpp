// Agent serial consoles on the real tarnod: a socat pty pair whose far end
// echoes what it gets, two desktop-saved serial profiles, MCP on, a console
// grant and a managing grant, and the node tests of
// mcp/tests/node/consoles.test.mjs driving them through the MCP SDK.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon_calls.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/socat_pty.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarno::testing::PtyPair;

class McpConsoles : public TarnodTest {
 protected:
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    if (!fs::exists(fs::path(MCP_NODE_TESTS) / "node_modules"))
      GTEST_SKIP() << "the npm packages of " << MCP_NODE_TESTS << " are missing: run scripts/install-deps";
  }
  ~McpConsoles() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }

  json result(std::string_view method, const json& params) { return testing::result(*daemon, method, params); }

  std::optional<Daemon> daemon;
};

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

  result("settings.update", {{"mcp_enabled", true}});
  std::string url;
  ASSERT_TRUE(tarno::testing::eventually([&] {
    const json status = result("mcp.http_status", json::object());
    url = status.value("url", "");
    return status.value("state", "") == "listening";
  }));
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

  auto run = tarno::testing::run_command(
      {"sh", "-c",
       std::string("cd '") + MCP_NODE_TESTS + "' && exec node --test --test-reporter=spec consoles.test.mjs"},
      "",
      {"TARNO_MCP_URL=" + url, "TARNO_CONSOLE_TOKEN=" + consoles["token"].get<std::string>(),
       "TARNO_MANAGER_TOKEN=" + manager["token"].get<std::string>(), "TARNO_PROFILE=" + profile,
       "TARNO_OTHER_PROFILE=" + other, "TARNO_SOCAT_PID=" + std::to_string((*pty)->pid())});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->output << "\n--- tarnod ---\n" << daemon->stderr_text();
  // Every test of the file ran: none was skipped.
  EXPECT_NE(run->output.find("pass 3"), std::string::npos) << run->output;
}

}  // namespace
}  // namespace tarno::daemon::testing
