// Agents' log files and system monitor on the real tarnod: a loopback sshd
// as the SSH host, MCP on, and the node tests of mcp/tests/node/logs.test.mjs
// driving them through the MCP SDK. The node side makes its own grants and
// files; this side hands over the host and the places.
#include <filesystem>

#include "mcp_node_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using tarno::testing::Sshd;

class McpLogs : public McpNodeTest {};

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

  const std::string url = enable_mcp();
  run_node("logs.test.mjs", {"TARNO_MCP_URL=" + url, "TARNO_HOST=" + host, "TARNO_LOG_DIR=" + logs.string()});
}

}  // namespace
}  // namespace tarno::daemon::testing
