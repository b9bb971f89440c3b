// Agents' Redis client and the handoff of desktop sessions on the real
// tarnod: a password-protected redis-server, a loopback sshd as a route,
// PostgreSQL 15 and a socat pty pair whose far end echoes, desktop profiles
// of all three, MCP on, grants for a writer, a reader and a stranger, and
// the node tests of mcp/tests/node/redis.test.mjs driving them through the
// MCP SDK and the control socket.
#include <gtest/gtest.h>

#include "mcp_node_fixture.hpp"
#include "tarno/testing/postgres.hpp"
#include "tarno/testing/redis_server.hpp"
#include "tarno/testing/socat_pty.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarno::testing::Postgres;
using tarno::testing::PtyPair;
using tarno::testing::RedisServer;
using tarno::testing::Sshd;

// Brings up a Redis server, PostgreSQL, a pty pair and an sshd, saves each as an entry in tarnod
// and leaves the actual checks to the node tests. The id returned by each save goes into a grant's
// host list, for example "redis:" followed by the profile's id, and ids and tokens reach the node
// side as environment variables. The servers are locals of the test body, so they outlive the node
// run but are gone before the fixture's destructor stops tarnod.
constexpr const char* kRedisPassword = "agent-redis-secret";
constexpr const char* kPgPassword = "agent-pg-secret";

using McpRedis = McpNodeTest;

TEST_F(McpRedis, NodeClients) {
  // PostgreSQL first: the other starters may leave a child reaper that
  // would take its commands' exit statuses.
  auto pg = Postgres::start(kPgPassword);
  ASSERT_TRUE(pg) << pg.error();
  auto redis = RedisServer::start({.config = {std::string("requirepass ") + kRedisPassword}});
  // A redis-server that does not start skips the test, as does a missing pty pair below, whereas
  // PostgreSQL or sshd failing to start fails it.
  if (!redis) GTEST_SKIP() << redis.error();
  auto pty = PtyPair::start(dir.path());
  if (!pty) GTEST_SKIP() << pty.error();
  // The echo sits on the far end, and the serial profile below opens the near end, so what is
  // written through the profile comes back.
  tarno::testing::EchoDevice echo((*pty)->far());
  ASSERT_TRUE(echo.is_open());
  auto sshd = Sshd::start();
  ASSERT_TRUE(sshd) << sshd.error();
  auto key = tarno::testing::make_key(dir / "id_ed25519");
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE((*sshd)->authorize(*key));
  auto started = Daemon::start(options());
  ASSERT_TRUE(started) << started.error();
  // Once the daemon is in the fixture, its destructor stops it and checks the exit code, even when
  // a later ASSERT leaves the body early.
  daemon.emplace(std::move(*started));

  const std::string bastion = save_trusted_host(*daemon, (*sshd)->port(), *key, "bastion").value("id", "");
  const std::string desk_redis = result("redis.profile.save", {{"profile",
                                                                {{"id", ""},
                                                                 {"name", "desk cache"},
                                                                 {"address", "127.0.0.1"},
                                                                 {"port", (*redis)->port()},
                                                                 {"auth", "password"}}},
                                                               {"password", kRedisPassword}})
                                     .value("id", "");
  const std::string desk_db = result("database.profile.save", {{"profile",
                                                                {{"name", "desk db"},
                                                                 {"engine", "postgresql"},
                                                                 {"address", "127.0.0.1"},
                                                                 {"port", (*pg)->port()},
                                                                 {"username", "postgres"},
                                                                 {"database", "postgres"}}},
                                                               {"password", kPgPassword}})
                                  .value("id", "");
  const std::string desk_serial =
      result("serial.save", {{"profile", json{{"name", "desk serial"}, {"port", (*pty)->near().string()}}}})
          .value("id", "");
  // A save without an id yields "" through value(), so one check covers all four; without it a
  // grant could name a bare "redis:".
  ASSERT_FALSE(bastion.empty() || desk_redis.empty() || desk_db.empty() || desk_serial.empty());

  const std::string url = enable_mcp();
  // The bastion goes in by its plain id, while the profiles carry a prefix for their kind.
  const json writer =
      grant("writer", {bastion, "redis:" + desk_redis, "database:" + desk_db, "serial:" + desk_serial},
            {"connections", "profiles.manage", "redis.read", "redis.write", "database.read", "serial.shell"});
  const json reader = grant("reader", {"redis:" + desk_redis}, {"profiles.manage", "redis.read"});
  // Holds capabilities but no host. json::array() is spelled out because an empty brace pair would
  // make a JSON null.
  const json stranger =
      grant("stranger", json::array(), {"redis.read", "redis.write", "database.read", "serial.shell"});
  // get<std::string>() below throws on a value that is not a string, so the tokens are checked
  // first, with the whole reply shown on failure.
  for (const json* g : {&writer, &reader, &stranger}) ASSERT_TRUE((*g)["token"].is_string()) << g->dump();

  // The last argument must appear in the reporter's output, so a run that skips tests fails even
  // with exit code 0. Adding or removing a node test means changing this count.
  run_node(
      "redis.test.mjs",
      {"TARNO_MCP_URL=" + url, "TARNO_WRITER_TOKEN=" + writer["token"].get<std::string>(),
       "TARNO_WRITER_ID=" + writer["grant"]["id"].get<std::string>(),
       "TARNO_READER_TOKEN=" + reader["token"].get<std::string>(),
       "TARNO_STRANGER_TOKEN=" + stranger["token"].get<std::string>(),
       "TARNO_STRANGER_ID=" + stranger["grant"]["id"].get<std::string>(), "TARNO_BASTION=" + bastion,
       "TARNO_REDIS_PORT=" + std::to_string((*redis)->port()), "TARNO_REDIS_PASSWORD=" + std::string(kRedisPassword),
       "TARNO_DESK_REDIS=" + desk_redis, "TARNO_DESK_DB=" + desk_db, "TARNO_DESK_SERIAL=" + desk_serial},
      "pass 3");
}

}  // namespace
}  // namespace tarno::daemon::testing
