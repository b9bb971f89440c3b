// Agent files on the real tarnod: an sshd on loopback whose files are the
// test's own directory, a saved host, a grant with the SFTP and staging
// capabilities, and the node tests of mcp/tests/node/agent_files.test.mjs
// driving the MCP SDK client and the /agent-files/{id} routes. The daemon
// is started a second time on the same data directory for what must
// survive a restart.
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

class McpAgentFiles : public TarnodTest {
 protected:
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    if (!fs::exists(fs::path(MCP_NODE_TESTS) / "node_modules"))
      GTEST_SKIP() << "the npm packages of " << MCP_NODE_TESTS << " are missing: run scripts/install-deps";
  }

  json result(std::string_view method, const json& params) { return testing::result(*daemon, method, params); }

  std::string listening_url() {
    std::string url;
    EXPECT_TRUE(tarno::testing::eventually([&] {
      const json status = result("mcp.http_status", json::object());
      url = status.value("url", "");
      return status.value("state", "") == "listening";
    }));
    return url;
  }

  void run_phase(const std::string& phase, const std::vector<std::string>& env) {
    std::vector<std::string> all = env;
    all.push_back("TARNO_PHASE=" + phase);
    all.push_back("TARNO_ADMIN_TOKEN=" + daemon->admin_token());
    all.push_back("TARNO_CONTROL_SOCKET=" + daemon->control_socket().string());
    all.push_back("TARNO_MCP_URL=" + listening_url());
    auto run = tarno::testing::run_command(
        {"sh", "-c",
         std::string("cd '") + MCP_NODE_TESTS + "' && exec node --test --test-reporter=spec agent_files.test.mjs"},
        "", all);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 0) << run->output << "\n--- tarnod ---\n" << daemon->stderr_text();
  }

  std::optional<Daemon> daemon;
};

TEST_F(McpAgentFiles, TicketsUploadsDownloadsAndShares) {
  auto sshd = Sshd::start();
  ASSERT_TRUE(sshd) << sshd.error();
  auto key = tarno::testing::make_key(dir / "id_ed25519");
  ASSERT_TRUE(key) << key.error();
  (*sshd)->authorize(*key);
  const fs::path remote = dir / "remote";
  fs::create_directories(remote);
  auto started = Daemon::start(options());
  ASSERT_TRUE(started) << started.error();
  daemon.emplace(std::move(*started));

  const json identity = result("identities.save", {{"identity", {{"id", ""}, {"name", "deploy"}, {"kind", "key"}}},
                                                   {"private_key", key->private_text}});
  auto save_host = [&](std::string name) {
    return result("hosts.save", {{"host",
                                  {{"id", ""},
                                   {"name", name},
                                   {"address", "127.0.0.1"},
                                   {"port", (*sshd)->port()},
                                   {"username", "root"},
                                   {"auth", "key"},
                                   {"identity_id", identity["id"]}}}});
  };
  const json host = save_host("target");
  const json other = save_host("elsewhere");
  const std::string host_id = host.value("id", "");
  const json probe = testing::answer(*daemon, "hosts.test", {{"host", host}});
  const json& pending = probe["error"]["data"];
  ASSERT_EQ(probe["error"].value("code", ""), "host_key_unknown") << probe.dump();
  ASSERT_EQ(
      result("trust.accept", {{"trust_id", pending["trust_id"]}, {"fingerprint", pending["fingerprint"]}})["trusted"],
      true);
  result("settings.update", {{"mcp_enabled", true}});
  listening_url();
  const json files = result(
      "grants.save",
      {{"grant",
        {{"id", ""},
         {"name", "files"},
         {"hosts", {host_id}},
         {"capabilities", {"connections", "sftp.read", "sftp.write", "profiles.manage", "android.apps.read"}}}}});
  const json reader =
      result("grants.save",
             {{"grant", {{"id", ""}, {"name", "reader"}, {"hosts", {host_id}}, {"capabilities", {"sftp.read"}}}}});
  const std::vector<std::string> env = {
      "TARNO_MCP_TOKEN=" + files["token"].get<std::string>(),
      "TARNO_MCP_GRANT=" + files["grant"]["id"].get<std::string>(),
      "TARNO_READER_TOKEN=" + reader["token"].get<std::string>(),
      "TARNO_HOST_ID=" + host_id,
      "TARNO_OTHER_HOST_ID=" + other.value("id", ""),
      "TARNO_REMOTE_DIR=" + remote.string(),
      "TARNO_DATA_DIR=" + data().string(),
      "TARNO_STATE_FILE=" + (dir / "state.json").string(),
  };
  run_phase("1", env);

  EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
  daemon.reset();
  auto restarted = Daemon::start(options());
  ASSERT_TRUE(restarted) << restarted.error();
  daemon.emplace(std::move(*restarted));
  run_phase("2", env);
  EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
  daemon.reset();
}

}  // namespace
}  // namespace tarno::daemon::testing
