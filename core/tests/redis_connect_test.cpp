// Connections to real redis-server instances on loopback: no
// authentication, a password, an ACL user, wrong credentials, SELECT, TLS
// with the right and a wrong CA, the server probe, and what the reconnecting
// Connection does after a transport failure.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tarno/core/redis/commands.hpp"
#include "tarno/core/redis/errors.hpp"
#include "tarno/core/redis/profiles.hpp"
#include "tarno/core/redis/route.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/testing/redis_server.hpp"

namespace {

namespace asio = boost::asio;
namespace redis = tarno::core::redis;
using tarno::core::redis::Route;
using tarno::core::redis::wire::Reply;
using tarno::protocol::redis::RedisAuth;
using tarno::testing::RedisServer;

// Each test starts its own redis-server, describes it as a Route and drives the asynchronous
// client to completion on the fixture's runtime. One group of tests opens a connection per case
// and compares only the error code, while the Connection test sends many commands through one
// object to see when its wire survives. A test is skipped, not failed, when its server cannot be
// started.
class RedisConnect : public ::testing::Test {
 protected:
  // A password that is not given leaves route.password unset, which differs from a wrong one: the
  // first ends in redis_credentials, the second in redis_auth.
  static Route route_to(const RedisServer& server, RedisAuth auth = RedisAuth::none, std::string username = {},
                        std::optional<std::string> password = std::nullopt) {
    Route route;
    route.profile.name = "test";
    route.profile.address = "127.0.0.1";
    route.profile.port = server.port();
    route.profile.auth = auth;
    route.profile.username = std::move(username);
    if (password) route.password.emplace(*password);
    return route;
  }

  // The code of the connect's error, or "ok".
  std::string connect_code(const Route& route, std::uint32_t database = 0) {
    auto connected = runtime.run_until(redis::connect(route, database));
    return connected ? "ok" : connected.error().code;
  }

  // The write flag matters when the connection is lost: a command sent with it then reports
  // result_unknown, because the server may already have carried it out.
  redis::Result<Reply> on_connection(const Route& route, redis::Connection& connection, redis::wire::Command command,
                                     bool write = false) {
    return runtime.run_until(connection.execute(route, command, write));
  }

  tarno::kernel::Runtime runtime{{.workers = 2}};
};

#define START(name, ...)                       \
  auto name = RedisServer::start(__VA_ARGS__); \
  if (!name) GTEST_SKIP() << name.error()

TEST_F(RedisConnect, CredentialsAndDatabasesGiveTheirCodes) {
  // A password without a user name logs in as the default user, so that user is given the same
  // password as requirepass. The app user has every command except INFO, yet can still connect, so
  // connecting does not depend on INFO.
  START(server, {.config = {"requirepass s3cret", "user app on >apppass ~* &* +@all -info",
                            "user default on >s3cret ~* &* +@all"}});
  struct Case {
    const char* what;
    Route route;
    std::uint32_t database;
    const char* code;
  };
  const Case cases[] = {
      {"password", route_to(**server, RedisAuth::password, "", "s3cret"), 0, "ok"},
      {"acl user", route_to(**server, RedisAuth::acl, "app", "apppass"), 0, "ok"},
      {"wrong password", route_to(**server, RedisAuth::password, "", "wrong"), 0, "redis_auth"},
      {"wrong acl password", route_to(**server, RedisAuth::acl, "app", "wrong"), 0, "redis_auth"},
      {"no stored password", route_to(**server, RedisAuth::password), 0, "redis_credentials"},
      {"database 3", route_to(**server, RedisAuth::password, "", "s3cret"), 3, "ok"},
      {"database 99", route_to(**server, RedisAuth::password, "", "s3cret"), 99, "redis_database"},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_code(c.route, c.database), c.code) << c.what;
}

TEST_F(RedisConnect, AuthAgainstAServerWithoutPasswordIsAnAuthFailure) {
  START(server, {});
  EXPECT_EQ(connect_code(route_to(**server, RedisAuth::password, "", "pw")), "redis_auth");
  EXPECT_EQ(connect_code(route_to(**server)), "ok");
  Route closed = route_to(**server);
  // Nothing is expected to listen on port 1, so the failure comes from the TCP connect, before any
  // Redis command.
  closed.profile.port = 1;
  EXPECT_EQ(connect_code(closed), "redis_tcp");
}

TEST_F(RedisConnect, TheProbeReportsTheVersionAndANullOneWithoutInfoRights) {
  START(server, {.config = {"user app on >apppass ~* &* +@all -info"}});
  auto probed = runtime.run_until(redis::probe_route(route_to(**server)));
  ASSERT_TRUE(probed) << probed.error().message;
  EXPECT_TRUE((*probed)["version"].get<std::string>().starts_with("7.")) << probed->dump();
  // This user may not run INFO. The probe still succeeds and reports a null version, so callers
  // must be ready for a missing version on a working server.
  auto limited = runtime.run_until(redis::probe_route(route_to(**server, RedisAuth::acl, "app", "apppass")));
  ASSERT_TRUE(limited) << limited.error().message;
  EXPECT_TRUE((*limited)["version"].is_null());
}

TEST_F(RedisConnect, TlsNeedsTheServersCaAndAValidServerName) {
  START(server, {.tls = true});
  Route route = route_to(**server);
  route.profile.tls = true;
  // Rebuilds the TLS object from the profile each time the CA changes, since the route carries
  // both. A failed build leaves a null pointer and is reported here.
  auto trusted = [&](std::string ca) {
    route.profile.ca_pem = std::move(ca);
    auto tls = redis::build_tls(route.profile, {});
    EXPECT_TRUE(tls) << tls.error().message;
    route.tls = tls ? *tls : nullptr;
  };
  trusted((*server)->ca_pem());
  EXPECT_EQ(connect_code(route), "ok");
  route.profile.address = "localhost";
  EXPECT_EQ(connect_code(route), "ok");
  trusted((*server)->other_ca_pem());
  EXPECT_EQ(connect_code(route), "redis_tls");
}

TEST_F(RedisConnect, AConnectionDropsItsWireOnlyAfterATransportFailure) {
  START(server, {});
  const Route route = route_to(**server);
  redis::Connection connection(0);
  ASSERT_TRUE(on_connection(route, connection, {"SET", "k", "v"}, true));
  // Redis never reuses a client id while it runs, so comparing ids tells whether two commands went
  // over the same connection. No connect call is needed before: the first execute opens the wire.
  const auto id = on_connection(route, connection, {"CLIENT", "ID"});
  ASSERT_TRUE(id);
  // A server error keeps the wire: the next command runs on the same client.
  EXPECT_EQ(on_connection(route, connection, {"LPUSH", "k", "x"}).error().code, "redis_type");
  EXPECT_EQ(on_connection(route, connection, {"CLIENT", "ID"}).value(), *id);
  // Refused before any byte left: the size check, not result_unknown.
  EXPECT_EQ(on_connection(route, connection, {"SET", "k", std::string(524'289, 'x')}, true).error().code,
            "redis_reply_limit");
  EXPECT_TRUE(connection.connected());
  // A reply over the budget drops the wire; the next command reconnects.
  ASSERT_TRUE(on_connection(route, connection, {"SET", "big", std::string(524'000, 'b')}, true));
  // Each write stays under the request limit, and APPEND answers with just a number. The value
  // grows to 524,000 + 100,000 = 624,000 bytes, so it is the reply to GET that is too large. The
  // code equals that of the refused SET above, but here part of a reply may be unread, so the wire
  // cannot be kept.
  ASSERT_TRUE(on_connection(route, connection, {"APPEND", "big", std::string(100'000, 'b')}, true));
  EXPECT_EQ(on_connection(route, connection, {"GET", "big"}).error().code, "redis_reply_limit");
  EXPECT_FALSE(connection.connected());
  EXPECT_NE(on_connection(route, connection, {"CLIENT", "ID"}).value(), *id);
  // A write whose connection is killed is of unknown outcome.
  const auto victim = on_connection(route, connection, {"CLIENT", "ID"});
  ASSERT_TRUE(victim);
  // The kill goes through a separate client, so the connection under test learns of it only when
  // it next uses its wire.
  ASSERT_TRUE((*server)->cli({"CLIENT", "KILL", "ID", std::to_string(victim->integer)}));
  EXPECT_EQ(on_connection(route, connection, {"SET", "k", "v"}, true).error().code, "result_unknown");
  // The pipeline connects again by itself after the loss. A server error inside it is one of the
  // replies and does not stop the rest: p is set to 1, LPUSH fails on the string, and INCR still
  // gives 2.
  auto replies = runtime.run_until(connection.pipeline(route, {{"SET", "p", "1"}, {"LPUSH", "p", "x"}, {"INCR", "p"}}));
  ASSERT_TRUE(replies) << replies.error().message;
  EXPECT_EQ(*replies, (std::vector<Reply>{Reply::of_bytes("OK"), Reply::error("WRONGTYPE"), Reply::of_integer(2)}));
}

TEST_F(RedisConnect, AServerThatNeverAnswersAuthTimesOutWithinTheCommandLimit) {
  START(server, {.config = {"requirepass pw"}});
  // A stopped server still completes TCP connects in the kernel, and
  // answers nothing.
  ASSERT_EQ(::kill((*server)->pid(), SIGSTOP), 0);
  const auto started = std::chrono::steady_clock::now();
  // The result is stored first so that the server is resumed before anything is checked.
  const std::string code = connect_code(route_to(**server, RedisAuth::password, "", "pw"));
  const auto waited = std::chrono::steady_clock::now() - started;
  ::kill((*server)->pid(), SIGCONT);
  EXPECT_EQ(code, "redis_timeout");
  // The lower bound shows that the client really waited and did not fail at once; the upper one
  // leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(3900));
  EXPECT_LT(waited, std::chrono::seconds(12));
}

}  // namespace
