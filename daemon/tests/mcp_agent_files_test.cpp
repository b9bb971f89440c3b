// Agent files on the real tarnod: an sshd on loopback whose files are the
// test's own directory, a saved host, a grant with the SFTP and staging
// capabilities, and the node tests of mcp/tests/node/agent_files.test.mjs
// driving the MCP SDK client and the /agent-files/{id} routes. The daemon
// is started a second time on the same data directory for what must
// survive a restart.
#include <gtest/gtest.h>

#include <filesystem>

#include "mcp_node_fixture.hpp"
#include "tarno/testing/sshd.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarno::testing::Sshd;

// Prepares a daemon, a loopback sshd, two saved hosts and two grants, then lets a Node script do
// the checks through the MCP address. Tokens, ids and paths reach the script as environment
// variables. The script runs in two phases with a daemon restart between them on the same options,
// and both phases get the same state file path. The host key must be accepted and MCP switched on
// before the first phase.
class McpAgentFiles : public McpNodeTest {
 protected:
  // Takes the environment by value, so each phase adds its own number to a fresh copy. The address
  // is asked for again each time, from the daemon then running.
  void run_phase(const std::string& phase, std::vector<std::string> env) {
    env.push_back("TARNO_PHASE=" + phase);
    env.push_back("TARNO_MCP_URL=" + listening_url());
    run_node("agent_files.test.mjs", std::move(env));
  }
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
  // Both hosts lead to the same sshd and differ in name and id only. A difference in how they are
  // treated therefore comes from the grants, not from the connection.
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
  // This test is meant to fail: its error carries the trust id and fingerprint that trust.accept
  // needs.
  const json probe = testing::answer(*daemon, "hosts.test", {{"host", host}});
  const json& pending = probe["error"]["data"];
  ASSERT_EQ(probe["error"].value("code", ""), "host_key_unknown") << probe.dump();
  ASSERT_EQ(
      result("trust.accept", {{"trust_id", pending["trust_id"]}, {"fingerprint", pending["fingerprint"]}})["trusted"],
      true);
  result("settings.update", {{"mcp_enabled", true}});
  listening_url();
  // Covers the first host only, which leaves "elsewhere" outside both grants.
  const json files = result(
      "grants.save",
      {{"grant",
        {{"id", ""},
         {"name", "files"},
         {"hosts", {host_id}},
         {"capabilities", {"connections", "sftp.read", "sftp.write", "profiles.manage", "android.apps.read"}}}}});
  // The same host with reading as its single capability, to set against the wider grant.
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
  // The old daemon is stopped and gone before the next one starts, so two never share the data
  // directory.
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
