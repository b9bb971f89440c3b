// Agent serial consoles on the real tarnod: a socat pty pair whose far end
// echoes what it gets, two desktop-saved serial profiles, MCP on, a console
// grant and a managing grant, and the node tests of
// mcp/tests/node/consoles.test.mjs driving them through the MCP SDK.
#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace tarno::daemon::testing
