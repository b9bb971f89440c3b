// Agents' SQL client on the real tarnod: PostgreSQL 15 and MariaDB with TLS
// from a CA the test makes, a loopback sshd as the route, MCP on, grants
// for a reader, a writer and a stranger, and the node tests of
// mcp/tests/node/database.test.mjs calling it through the MCP SDK.
#include <gtest/gtest.h>

#include <filesystem>

#include "mcp_node_fixture.hpp"
#include "tarno/testing/mariadb.hpp"
#include "tarno/testing/postgres.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarno/testing/test_ca.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarno::testing::Mariadb;
using tarno::testing::Postgres;
using tarno::testing::Sshd;
using tarno::testing::TestCa;

constexpr const char* kPassword = "agent-db-secret";

class McpDatabase : public McpNodeTest {
 protected:
  std::string token(const std::string& name, const json& hosts, const json& capabilities) {
    return grant(name, hosts, capabilities).value("token", "");
  }
};

TEST_F(McpDatabase, NodeClients) {
  auto ca = TestCa::create(dir.path(), "tarno-test-ca");
  ASSERT_TRUE(ca) << ca.error();
  auto certificate = ca->issue(dir.path(), "server");
  ASSERT_TRUE(certificate) << certificate.error();
  // The database servers before sshd, whose starter leaves a child reaper
  // that would take their commands' exit statuses.
  auto pg = Postgres::start(kPassword, *certificate);
  ASSERT_TRUE(pg) << pg.error();
  ASSERT_TRUE((*pg)->sql("CREATE TABLE agent_rows (k integer PRIMARY KEY, v text)"));
  auto my = Mariadb::start(kPassword, *certificate);
  ASSERT_TRUE(my) << my.error();
  auto sshd = Sshd::start();
  ASSERT_TRUE(sshd) << sshd.error();
  auto key = tarno::testing::make_key(dir / "id_ed25519");
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE((*sshd)->authorize(*key));
  auto options = this->options();
  options.env.emplace_back("SSL_CERT_FILE", ca->root().string());
  auto started = Daemon::start(options);
  ASSERT_TRUE(started) << started.error();
  daemon.emplace(std::move(*started));

  const std::string bastion = save_trusted_host(*daemon, (*sshd)->port(), *key, "bastion").value("id", "");
  // A route no grant lists; never connected.
  const std::string elsewhere = result("hosts.save", {{"host",
                                                       {{"id", ""},
                                                        {"name", "elsewhere"},
                                                        {"address", "127.0.0.1"},
                                                        {"port", (*sshd)->port()},
                                                        {"username", "root"},
                                                        {"auth", "password"}}}})
                                    .value("id", "");
  ASSERT_FALSE(bastion.empty() || elsewhere.empty());
  const std::string sqlite =
      result("database.profile.save",
             {{"profile", {{"name", "notes"}, {"engine", "sqlite"}, {"file", (dir / "notes.db").string()}}}})
          .value("id", "");
  const std::string outside = result("database.profile.save", {{"profile",
                                                                {{"name", "routed elsewhere"},
                                                                 {"engine", "postgresql"},
                                                                 {"address", "127.0.0.1"},
                                                                 {"port", (*pg)->port()},
                                                                 {"username", "postgres"},
                                                                 {"ssh_host_id", elsewhere}}},
                                                               {"password", kPassword}})
                                  .value("id", "");
  ASSERT_FALSE(sqlite.empty() || outside.empty());

  const std::string url = enable_mcp();
  const std::string reader = token("reader", {bastion, "database:" + sqlite, "database:" + outside},
                                   {"connections", "profiles.manage", "database.read"});
  const std::string writer =
      token("writer", {bastion}, {"connections", "profiles.manage", "database.read", "database.write"});
  const std::string stranger = token("stranger", json::array(), {"database.read"});
  ASSERT_FALSE(reader.empty() || writer.empty() || stranger.empty());

  run_node("database.test.mjs",
           {"TARNO_MCP_URL=" + url, "TARNO_READER_TOKEN=" + reader, "TARNO_WRITER_TOKEN=" + writer,
            "TARNO_STRANGER_TOKEN=" + stranger, "TARNO_BASTION=" + bastion,
            "TARNO_PG_PORT=" + std::to_string((*pg)->port()), "TARNO_MY_PORT=" + std::to_string((*my)->port()),
            "TARNO_DB_PASSWORD=" + std::string(kPassword), "TARNO_SQLITE=" + sqlite, "TARNO_OUTSIDE_ROUTE=" + outside});
}

}  // namespace
}  // namespace tarno::daemon::testing
