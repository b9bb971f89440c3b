// Agents' Redis client and the handoff of desktop sessions on the real
// tarnod: a password-protected redis-server, a loopback sshd as a route,
// PostgreSQL 15 and a socat pty pair whose far end echoes, desktop profiles
// of all three, MCP on, grants for a writer, a reader and a stranger, and
// the node tests of mcp/tests/node/redis.test.mjs driving them through the
// MCP SDK and the control socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "daemon_calls.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/postgres.hpp"
#include "tarno/testing/redis_server.hpp"
#include "tarno/testing/socat_pty.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarno::testing::FarEnd;
using tarno::testing::Postgres;
using tarno::testing::PtyPair;
using tarno::testing::RedisServer;
using tarno::testing::Sshd;

constexpr const char* kRedisPassword = "agent-redis-secret";
constexpr const char* kPgPassword = "agent-pg-secret";

// Sends back every byte the far end of the pty pair receives.
class Echo {
 public:
  explicit Echo(const fs::path& far) : end_(far) {
    thread_ = std::thread([this] {
      char buffer[4096];
      while (!stop_) {
        pollfd p{end_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (p.revents & (POLLHUP | POLLERR)) return;
        const ssize_t n = ::read(end_.fd(), buffer, sizeof buffer);
        if (n <= 0) return;
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::write(end_.fd(), buffer + sent, n - sent);
          if (w <= 0) return;
          sent += w;
        }
      }
    });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
  }
  bool is_open() const { return end_.is_open(); }

 private:
  FarEnd end_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class McpRedis : public TarnodTest {
 protected:
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    if (!fs::exists(fs::path(MCP_NODE_TESTS) / "node_modules"))
      GTEST_SKIP() << "the npm packages of " << MCP_NODE_TESTS << " are missing: run scripts/install-deps";
  }
  ~McpRedis() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }

  json result(std::string_view method, const json& params) { return testing::result(*daemon, method, params); }
  json grant(const std::string& name, const json& hosts, const json& capabilities) {
    return result("grants.save",
                  {{"grant", {{"id", ""}, {"name", name}, {"hosts", hosts}, {"capabilities", capabilities}}}});
  }

  std::optional<Daemon> daemon;
};

TEST_F(McpRedis, NodeClients) {
  // PostgreSQL first: the other starters may leave a child reaper that
  // would take its commands' exit statuses.
  auto pg = Postgres::start(kPgPassword);
  ASSERT_TRUE(pg) << pg.error();
  auto redis = RedisServer::start({.config = {std::string("requirepass ") + kRedisPassword}});
  if (!redis) GTEST_SKIP() << redis.error();
  auto pty = PtyPair::start(dir.path());
  if (!pty) GTEST_SKIP() << pty.error();
  Echo echo((*pty)->far());
  ASSERT_TRUE(echo.is_open());
  auto sshd = Sshd::start();
  ASSERT_TRUE(sshd) << sshd.error();
  auto key = tarno::testing::make_key(dir / "id_ed25519");
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE((*sshd)->authorize(*key));
  auto started = Daemon::start(options());
  ASSERT_TRUE(started) << started.error();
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
  ASSERT_FALSE(bastion.empty() || desk_redis.empty() || desk_db.empty() || desk_serial.empty());

  result("settings.update", {{"mcp_enabled", true}});
  std::string url;
  ASSERT_TRUE(tarno::testing::eventually([&] {
    const json status = result("mcp.http_status", json::object());
    url = status.value("url", "");
    return status.value("state", "") == "listening";
  }));
  const json writer =
      grant("writer", {bastion, "redis:" + desk_redis, "database:" + desk_db, "serial:" + desk_serial},
            {"connections", "profiles.manage", "redis.read", "redis.write", "database.read", "serial.shell"});
  const json reader = grant("reader", {"redis:" + desk_redis}, {"profiles.manage", "redis.read"});
  const json stranger =
      grant("stranger", json::array(), {"redis.read", "redis.write", "database.read", "serial.shell"});
  for (const json* g : {&writer, &reader, &stranger}) ASSERT_TRUE((*g)["token"].is_string()) << g->dump();

  auto run = tarno::testing::run_command(
      {"sh", "-c", std::string("cd '") + MCP_NODE_TESTS + "' && exec node --test --test-reporter=spec redis.test.mjs"},
      "",
      {"TARNO_MCP_URL=" + url, "TARNO_WRITER_TOKEN=" + writer["token"].get<std::string>(),
       "TARNO_WRITER_ID=" + writer["grant"]["id"].get<std::string>(),
       "TARNO_READER_TOKEN=" + reader["token"].get<std::string>(),
       "TARNO_STRANGER_TOKEN=" + stranger["token"].get<std::string>(),
       "TARNO_STRANGER_ID=" + stranger["grant"]["id"].get<std::string>(), "TARNO_BASTION=" + bastion,
       "TARNO_REDIS_PORT=" + std::to_string((*redis)->port()), "TARNO_REDIS_PASSWORD=" + std::string(kRedisPassword),
       "TARNO_DESK_REDIS=" + desk_redis, "TARNO_DESK_DB=" + desk_db, "TARNO_DESK_SERIAL=" + desk_serial,
       "TARNO_ADMIN_TOKEN=" + daemon->admin_token(), "TARNO_CONTROL_SOCKET=" + daemon->control_socket().string()});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->output << "\n--- tarnod ---\n" << daemon->stderr_text();
  // Every test of the file ran: none was skipped.
  EXPECT_NE(run->output.find("pass 3"), std::string::npos) << run->output;
}

}  // namespace
}  // namespace tarno::daemon::testing
