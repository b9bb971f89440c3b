// The agent inventory on the real tarnod: an sshd with saved hosts, a
// PostgreSQL server, a redis-server and a socat pty pair behind saved
// profiles, MCP on, three grants, and the node tests of
// mcp/tests/node/inventory.test.mjs reading it through the MCP SDKs.
#include <gtest/gtest.h>

#include <filesystem>

#include "mcp_node_fixture.hpp"
#include "tarno/testing/postgres.hpp"
#include "tarno/testing/redis_server.hpp"
#include "tarno/testing/socat_pty.hpp"
#include "tarno/testing/sshd.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarno::testing::Postgres;
using tarno::testing::PtyPair;
using tarno::testing::RedisServer;
using tarno::testing::Sshd;

// Given both to the PostgreSQL server and to its saved profile; the two must agree for the
// desktop's database.open to log in.
constexpr const char* kPassword = "inventory-secret";

class McpInventory : public McpNodeTest {
 protected:
  // Saves a key-authenticated host on the loopback address and returns the id from the reply, or
  // an empty string when the reply has none. Callers vary only the name, since each passes the
  // same port and identity.
  std::string save_host(const std::string& name, std::uint16_t port, const json& identity) {
    return result("hosts.save", {{"host",
                                  {{"id", ""},
                                   {"name", name},
                                   {"address", "127.0.0.1"},
                                   {"port", port},
                                   {"username", "root"},
                                   {"group", "lab"},
                                   {"auth", "key"},
                                   {"identity_id", identity["id"]}}}})
        .value("id", "");
  }
};

TEST_F(McpInventory, NodeClients) {
  // PostgreSQL before sshd: started after the sshd fixture, its initdb
  // reports failure here.
  auto pg = Postgres::start(kPassword);
  ASSERT_TRUE(pg) << pg.error();
  auto sshd = Sshd::start();
  ASSERT_TRUE(sshd) << sshd.error();
  auto redis = RedisServer::start({});
  ASSERT_TRUE(redis) << redis.error();
  // The pair is made inside the test's own directory; its near end becomes the port of the serial
  // profile below.
  auto pty = PtyPair::start(dir.path());
  ASSERT_TRUE(pty) << pty.error();
  // One key serves both sides: its public half is authorized on the sshd, and its private text is
  // stored in the daemon as an identity.
  auto key = tarno::testing::make_key(dir / "id_ed25519");
  ASSERT_TRUE(key) << key.error();
  (*sshd)->authorize(*key);
  // The servers are up before the daemon starts. The result() calls below name no daemon, so the
  // started one has to be in the fixture's member before the first of them.
  auto started = Daemon::start(options());
  ASSERT_TRUE(started) << started.error();
  daemon.emplace(std::move(*started));

  // The private key travels beside the identity, not inside it. The reply's id is what ties each
  // saved host to this key.
  const json identity = result("identities.save", {{"identity", {{"id", ""}, {"name", "deploy"}, {"kind", "key"}}},
                                                   {"private_key", key->private_text}});
  // Three hosts on the one sshd, so that their states can be told apart;
  // one host no grant lists.
  const std::string target = save_host("target", (*sshd)->port(), identity);
  const std::string alpha1 = save_host("alpha 1", (*sshd)->port(), identity);
  const std::string alpha2 = save_host("alpha 2", (*sshd)->port(), identity);
  const std::string beta = save_host("beta", (*sshd)->port(), identity);
  // Saved like the others but left out of every grant below; its id still goes to the node tests,
  // which can then check for its absence.
  const std::string outside = save_host("outside", (*sshd)->port(), identity);
  // hosts.test takes a whole host rather than an id, so this repeats the connection fields saved
  // for target.
  json probe_host = {
      {"id", target},       {"name", "target"}, {"address", "127.0.0.1"},       {"port", (*sshd)->port()},
      {"username", "root"}, {"auth", "key"},    {"identity_id", identity["id"]}};
  // The first contact has to fail, because the sshd's key is not yet trusted. This uses answer()
  // to get the error itself, whose data holds the trust_id and fingerprint needed to accept the
  // key.
  const json probe = testing::answer(*daemon, "hosts.test", {{"host", probe_host}});
  const json& pending = probe["error"]["data"];
  ASSERT_EQ(probe["error"].value("code", ""), "host_key_unknown") << probe.dump();
  // Both values come from the same refusal, so the key accepted is the one just presented. All
  // five saved hosts share this address and port, and the key is accepted only once.
  ASSERT_EQ(
      result("trust.accept", {{"trust_id", pending["trust_id"]}, {"fingerprint", pending["fingerprint"]}})["trusted"],
      true);

  const std::string database = result("database.profile.save", {{"profile",
                                                                 {{"name", "billing"},
                                                                  {"engine", "postgresql"},
                                                                  {"address", "127.0.0.1"},
                                                                  {"port", (*pg)->port()},
                                                                  {"username", "postgres"},
                                                                  {"database", "postgres"},
                                                                  {"group", "data"}}},
                                                                {"password", kPassword}})
                                   .value("id", "");
  // Only the path is saved in the profile; the test itself creates no file there.
  const fs::path file = dir / "notes.db";
  const std::string sqlite =
      result("database.profile.save", {{"profile", {{"name", "notes"}, {"engine", "sqlite"}, {"file", file.string()}}}})
          .value("id", "");
  const std::string cache =
      result("redis.profile.save",
             {{"profile", {{"id", ""}, {"name", "cache"}, {"address", "127.0.0.1"}, {"port", (*redis)->port()}}}})
          .value("id", "");
  // The port of a serial profile is a device path, so it is a string here and not a number as in
  // the profiles above.
  const std::string serial =
      result("serial.save", {{"profile", json{{"name", "bench psu"}, {"port", (*pty)->near().string()}}}})
          .value("id", "");
  // A reply without an id reads as an empty string. Stopping here keeps such a gap from turning
  // into a grant entry like "redis:" with nothing behind it.
  ASSERT_FALSE(database.empty() || sqlite.empty() || cache.empty() || serial.empty());
  // Desktop sessions: visible to the desktop, to no agent.
  const std::string desktop_database = result("database.open", {{"profile_id", database}}).value("id", "");
  // Opened before MCP is switched on and before any grant exists, so these sessions belong to no
  // agent. Their ids are handed to the node tests.
  const std::string desktop_redis = result("redis.open", {{"profile_id", cache}}).value("id", "");
  ASSERT_FALSE(desktop_database.empty() || desktop_redis.empty());

  result("settings.update", {{"mcp_enabled", true}, {"recording", true}});
  std::string url;
  // The listener comes up some time after the settings call returns, so its status is polled. The
  // url is copied on each pass, and the one kept comes from the same reply that said "listening".
  ASSERT_TRUE(tarno::testing::eventually([&] {
    const json status = result("mcp.http_status", json::object());
    url = status.value("url", "");
    return status.value("state", "") == "listening";
  }));
  // SSH hosts are listed by bare id, other profiles with their kind in front, as in "serial:" and
  // "redis:". Neither the outside host nor a database is listed.
  const json inventory =
      result("grants.save", {{"grant",
                              {{"id", ""},
                               {"name", "inventory"},
                               {"hosts", {target, alpha1, alpha2, beta, "serial:" + serial, "redis:" + cache}},
                               {"capabilities",
                                {"connections", "terminal", "exec", "monitor.read", "tunnels", "tunnels.manage",
                                 "serial.shell", "redis.read", "operation_log.read"}}}}});
  // Shares only target with the grant above, giving two agents with separate tokens on one host.
  const json other = result(
      "grants.save",
      {{"grant",
        {{"id", ""}, {"name", "other"}, {"hosts", {target}}, {"capabilities", {"connections", "terminal", "exec"}}}}});
  // Lists the two database profiles and no SSH host, with profiles.manage as its sole capability.
  const json manager = result("grants.save", {{"grant",
                                               {{"id", ""},
                                                {"name", "manager"},
                                                {"hosts", {"database:" + database, "database:" + sqlite}},
                                                {"capabilities", {"profiles.manage"}}}}});

  // Comes last because the url, tokens and ids exist only once the setup has run. They reach the
  // node process as NAME=value entries, so a renamed variable must also be renamed in the script.
  // The sshd's pid goes along, which lets the script act on the server process itself.
  run_node(
      "inventory.test.mjs",
      {"TARNO_MCP_URL=" + url, "TARNO_INVENTORY_TOKEN=" + inventory["token"].get<std::string>(),
       "TARNO_OTHER_TOKEN=" + other["token"].get<std::string>(),
       "TARNO_MANAGER_TOKEN=" + manager["token"].get<std::string>(), "TARNO_SSHD_PID=" + std::to_string((*sshd)->pid()),
       "TARNO_HOST_ID=" + target, "TARNO_ALPHA1=" + alpha1, "TARNO_ALPHA2=" + alpha2, "TARNO_BETA=" + beta,
       "TARNO_OUTSIDE=" + outside, "TARNO_DATABASE=" + database, "TARNO_SQLITE=" + sqlite, "TARNO_REDIS=" + cache,
       "TARNO_SERIAL=" + serial, "TARNO_DESKTOP_DATABASE=" + desktop_database, "TARNO_DESKTOP_REDIS=" + desktop_redis});
}

}  // namespace
}  // namespace tarno::daemon::testing
