// Agents on the real tarnod: an sshd with a host the admin saved and whose
// key the admin pinned, MCP turned on, two grants, and the node tests of
// mcp/tests/node driving the endpoint through the published MCP SDKs.
#include <gtest/gtest.h>

#include <filesystem>

#include "mcp_node_fixture.hpp"
#include "tarno/testing/sshd.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarno::testing::KeyPair;
using tarno::testing::Sshd;

using McpAgent = McpNodeTest;

TEST_F(McpAgent, NodeClients) {
  auto sshd = Sshd::start();
  ASSERT_TRUE(sshd) << sshd.error();
  auto key = tarno::testing::make_key(dir / "id_ed25519");
  ASSERT_TRUE(key) << key.error();
  (*sshd)->authorize(*key);
  auto started = Daemon::start(options());
  ASSERT_TRUE(started) << started.error();
  daemon.emplace(std::move(*started));

  const json identity = result("identities.save", {{"identity", {{"id", ""}, {"name", "deploy"}, {"kind", "key"}}},
                                                   {"private_key", key->private_text}});
  const json host = result("hosts.save", {{"host",
                                           {{"id", ""},
                                            {"name", "target"},
                                            {"address", "127.0.0.1"},
                                            {"port", (*sshd)->port()},
                                            {"username", "root"},
                                            {"auth", "key"},
                                            {"identity_id", identity["id"]}}}});
  const std::string host_id = host.value("id", "");
  const json probe = testing::answer(*daemon, "hosts.test", {{"host", host}});
  const json& pending = probe["error"]["data"];
  ASSERT_EQ(probe["error"].value("code", ""), "host_key_unknown") << probe.dump();
  ASSERT_EQ(
      result("trust.accept", {{"trust_id", pending["trust_id"]}, {"fingerprint", pending["fingerprint"]}})["trusted"],
      true);

  const std::string url = enable_mcp();
  const json manager = result("grants.save", {{"grant",
                                               {{"id", ""},
                                                {"name", "manager"},
                                                {"hosts", {host_id}},
                                                {"capabilities", {"profiles.manage", "connections", "exec"}}}}});
  const json limited =
      result("grants.save",
             {{"grant", {{"id", ""}, {"name", "limited"}, {"hosts", {host_id}}, {"capabilities", {"connections"}}}}});
  const json operator_grant =
      result("grants.save", {{"grant",
                              {{"id", ""},
                               {"name", "operator"},
                               {"hosts", {host_id}},
                               {"capabilities",
                                {"connections", "terminal", "exec", "remote_sessions", "remote_sessions.manage",
                                 "tunnels", "tunnels.manage", "operation_log.read"}}}}});
  // The desktop reads an agent's credentials back for its configuration.
  const json credentials = result("mcp.http_credentials", {{"id", manager["grant"]["id"]}});
  ASSERT_EQ(credentials["token"], manager["token"]);
  ASSERT_EQ(credentials["url"], url);

  run_node("agent.test.mjs",
           {"TARNO_MCP_URL=" + url, "TARNO_MCP_TOKEN=" + manager["token"].get<std::string>(),
            "TARNO_MCP_LIMITED_TOKEN=" + limited["token"].get<std::string>(),
            "TARNO_MCP_OPERATOR_TOKEN=" + operator_grant["token"].get<std::string>(),
            "TARNO_SSHD_PID=" + std::to_string((*sshd)->pid()),
            "TARNO_MCP_LIMITED_GRANT=" + limited["grant"]["id"].get<std::string>(), "TARNO_HOST_ID=" + host_id});
}

}  // namespace
}  // namespace tarno::daemon::testing
