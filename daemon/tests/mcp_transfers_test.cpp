// Agents' transfers, transfer batches and ZMODEM actions on the real
// tarnod: MCP on, a loopback sshd saved as a host, a limited and a
// full-access grant, and the node tests of mcp/tests/node/transfers.test.mjs
// calling every method through the MCP SDK and directly. The core's gate
// closes the three families, so every answer is its refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon_calls.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarno::testing::Sshd;

class McpTransfers : public TarnodTest {
 protected:
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    if (!fs::exists(fs::path(MCP_NODE_TESTS) / "node_modules"))
      GTEST_SKIP() << "the npm packages of " << MCP_NODE_TESTS << " are missing: run scripts/install-deps";
  }
  ~McpTransfers() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }

  json result(std::string_view method, const json& params) { return testing::result(*daemon, method, params); }

  std::optional<Daemon> daemon;
};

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

  result("settings.update", {{"mcp_enabled", true}});
  std::string url;
  ASSERT_TRUE(tarno::testing::eventually([&] {
    const json status = result("mcp.http_status", json::object());
    url = status.value("url", "");
    return status.value("state", "") == "listening";
  }));
  const json limited = result(
      "grants.save", {{"grant",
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

  auto run = tarno::testing::run_command(
      {"sh", "-c",
       std::string("cd '") + MCP_NODE_TESTS + "' && exec node --test --test-reporter=spec transfers.test.mjs"},
      "",
      {"TARNO_MCP_URL=" + url, "TARNO_LIMITED_TOKEN=" + limited["token"].get<std::string>(),
       "TARNO_FULL_TOKEN=" + full["token"].get<std::string>(), "TARNO_HOST=" + host, "TARNO_DIR=" + dir.path().string(),
       "TARNO_CONTROL_SOCKET=" + daemon->control_socket().string()});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->output << "\n--- tarnod ---\n" << daemon->stderr_text();
  // Nothing moved.
  EXPECT_FALSE(fs::exists(dir / "remote" / "a.txt"));
}

}  // namespace
}  // namespace tarno::daemon::testing
