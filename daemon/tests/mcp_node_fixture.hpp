#pragma once
// What the tests that drive the real tarnod with the MCP SDK's node clients
// share: tarnod started by each test, grants, MCP switched on, a node test
// file of mcp/tests/node run against it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon_calls.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {

class McpNodeTest : public TarnodTest {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    if (!std::filesystem::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    if (!std::filesystem::exists(std::filesystem::path(MCP_NODE_TESTS) / "node_modules"))
      GTEST_SKIP() << "the npm packages of " << MCP_NODE_TESTS << " are missing: run scripts/install-deps";
  }
  ~McpNodeTest() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }

  json result(std::string_view method, const json& params) { return testing::result(*daemon, method, params); }
  // The saved grant and its token, as grants.save answers.
  json grant(const std::string& name, const json& hosts, const json& capabilities) {
    return result("grants.save",
                  {{"grant", {{"id", ""}, {"name", name}, {"hosts", hosts}, {"capabilities", capabilities}}}});
  }

  // The MCP endpoint's URL once it listens.
  std::string listening_url() {
    std::string url;
    EXPECT_TRUE(tarno::testing::eventually([&] {
      const json status = result("mcp.http_status", json::object());
      url = status.value("url", "");
      return status.value("state", "") == "listening";
    }));
    return url;
  }
  std::string enable_mcp() {
    result("settings.update", {{"mcp_enabled", true}});
    return listening_url();
  }

  // Runs a node test file of mcp/tests/node with `env` and the admin
  // token and control socket; it must pass, and print `expect` when given.
  void run_node(const std::string& file, std::vector<std::string> env, const std::string& expect = "") {
    env.push_back("TARNO_ADMIN_TOKEN=" + daemon->admin_token());
    env.push_back("TARNO_CONTROL_SOCKET=" + daemon->control_socket().string());
    auto run = tarno::testing::run_command(
        {"sh", "-c", std::string("cd '") + MCP_NODE_TESTS + "' && exec node --test --test-reporter=spec " + file}, "",
        env);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 0) << run->output << "\n--- tarnod ---\n" << daemon->stderr_text();
    if (!expect.empty()) {
      EXPECT_NE(run->output.find(expect), std::string::npos) << run->output;
    }
  }

  std::optional<Daemon> daemon;
};

}  // namespace tarno::daemon::testing
