// Agents' transfers, transfer batches and ZMODEM actions on the real
// tarnod: MCP on, a loopback sshd saved as a host, a limited and a
// full-access grant, and the node tests of mcp/tests/node/transfers.test.mjs
// calling every method through the MCP SDK and directly. The core's gate
// closes the three families, so every answer is its refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mcp_node_fixture.hpp"
#include "tarno/testing/sshd.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarno::testing::Sshd;

using McpTransfers = McpNodeTest;

TEST_F(McpTransfers, NodeClients) {
  auto sshd = Sshd::start();
  ASSERT_TRUE(sshd) << sshd.error();
  auto key = tarno::testing::make_key(dir / "id_ed25519");
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE((*sshd)->authorize(*key));
  auto started = Daemon::start(options());
  ASSERT_TRUE(started) << started.error();
  daemon.emplace(std::move(*started));
  const std::string host = save_trusted_host(*daemon, (*sshd)->port(), *key, "box").value("id", "");
  ASSERT_FALSE(host.empty());
  fs::create_directories(dir / "local");
  fs::create_directories(dir / "remote");
  std::ofstream(dir / "local" / "a.txt") << "alpha";

  const std::string url = enable_mcp();
  const json limited =
      result("grants.save", {{"grant",
                              {{"id", ""},
                               {"name", "limited"},
                               {"hosts", {host}},
                               {"capabilities", {"terminal", "sftp.read", "sftp.write", "connections"}}}}});
  const json full = result("grants.save", {{"grant",
                                            {{"id", ""},
                                             {"name", "full"},
                                             {"full_access", true},
                                             {"hosts", json::array()},
                                             {"capabilities", json::array()}}}});
  ASSERT_TRUE(limited.contains("token") && full.contains("token"));

  run_node("transfers.test.mjs", {"TARNO_MCP_URL=" + url, "TARNO_LIMITED_TOKEN=" + limited["token"].get<std::string>(),
                                  "TARNO_FULL_TOKEN=" + full["token"].get<std::string>(), "TARNO_HOST=" + host,
                                  "TARNO_DIR=" + dir.path().string()});
  // Nothing moved.
  EXPECT_FALSE(fs::exists(dir / "remote" / "a.txt"));
}

}  // namespace
}  // namespace tarno::daemon::testing
