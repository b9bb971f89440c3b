// Agents' log files and system monitor on the real tarnod: a loopback sshd
// as the SSH host, MCP on, and the node tests of mcp/tests/node/logs.test.mjs
// driving them through the MCP SDK. The node side makes its own grants and
// files; this side hands over the host and the places.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon_calls.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarno::testing::Sshd;

class McpLogs : public TarnodTest {
 protected:
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    if (!fs::exists(fs::path(MCP_NODE_TESTS) / "node_modules"))
      GTEST_SKIP() << "the npm packages of " << MCP_NODE_TESTS << " are missing: run scripts/install-deps";
  }
  ~McpLogs() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }

  json result(std::string_view method, const json& params) { return testing::result(*daemon, method, params); }

  std::optional<Daemon> daemon;
};

TEST_F(McpLogs, NodeClients) {
  auto sshd = Sshd::start();
  ASSERT_TRUE(sshd) << sshd.error();
  auto key = tarno::testing::make_key(dir / "id_ed25519");
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE((*sshd)->authorize(*key));
  auto started = Daemon::start(options());
  ASSERT_TRUE(started) << started.error();
  daemon.emplace(std::move(*started));

  const std::string host = save_trusted_host(*daemon, (*sshd)->port(), *key, "logs host").value("id", "");
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(result("connection.open", {{"target", host}}).value("state", ""), "connected");
  // The remote files live here: the sshd is this machine.
  const fs::path logs = fs::canonical(dir.path()) / "remote-logs";
  fs::create_directories(logs);

  result("settings.update", {{"mcp_enabled", true}});
  std::string url;
  ASSERT_TRUE(tarno::testing::eventually([&] {
    const json status = result("mcp.http_status", json::object());
    url = status.value("url", "");
    return status.value("state", "") == "listening";
  }));

  auto run = tarno::testing::run_command(
      {"sh", "-c", std::string("cd '") + MCP_NODE_TESTS + "' && exec node --test --test-reporter=spec logs.test.mjs"},
      "",
      {"TARNO_MCP_URL=" + url, "TARNO_HOST=" + host, "TARNO_LOG_DIR=" + logs.string(),
       "TARNO_ADMIN_TOKEN=" + daemon->admin_token(), "TARNO_CONTROL_SOCKET=" + daemon->control_socket().string()});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->output << "\n--- tarnod ---\n" << daemon->stderr_text();
}

}  // namespace
}  // namespace tarno::daemon::testing
