#pragma once
// What the end-to-end Redis tests share: tarnod started for each test and
// the calls the tests make; for suites on one loopback redis-server (filled
// once with RESP commands), that server and a saved profile of it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_calls.hpp"
#include "tarnod_fixture.hpp"
#include "tarno/testing/redis_server.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::daemon::testing {

inline std::string b64(std::string_view s) { return text::base64::encode(s); }

// tarnod for each test, and the calls the tests make.
class RedisDaemonTest : public TarnodTest {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    if (!std::filesystem::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    auto started = Daemon::start(options());
    ASSERT_TRUE(started) << started.error();
    daemon.emplace(std::move(*started));
  }
  ~RedisDaemonTest() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }

  json answer(std::string_view method, const json& params) { return testing::answer(*daemon, method, params); }
  json result(std::string_view method, const json& params = json::object()) {
    return testing::result(*daemon, method, params);
  }
  // The error code of the answer, or "ok".
  std::string code(std::string_view method, const json& params) {
    const json got = answer(method, params);
    return got.contains("error") ? got["error"].value("code", "?") : "ok";
  }

  std::optional<Daemon> daemon;
};

// Besides, one server for the whole suite and a saved profile of it.
class RedisTarnodTest : public RedisDaemonTest {
 protected:
  using RedisServer = tarno::testing::RedisServer;

  // The suite's server with `fill` (RESP) piped into it; a failure skips
  // every test of the suite.
  static void start_server(const std::string& fill = {}) {
    auto started = RedisServer::start({});
    if (!started) {
      skip_reason = new std::string(started.error());
      return;
    }
    server = started->release();
    if (fill.empty()) return;
    auto filled = server->pipe(fill);
    if (!filled) skip_reason = new std::string("filling: " + filled.error());
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    if (skip_reason) GTEST_SKIP() << *skip_reason;
    RedisDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    profile =
        result("redis.profile.save",
               {{"profile", {{"id", ""}, {"name", "cache"}, {"address", "127.0.0.1"}, {"port", server->port()}}}});
    ASSERT_TRUE(profile.contains("id")) << profile.dump();
  }
  // A session on the saved profile, with `extra` parameters; its id.
  std::string open(json extra = json::object()) {
    extra["profile_id"] = profile["id"];
    return result("redis.open", extra).value("id", "");
  }
  std::string cli(const std::vector<std::string>& args) {
    auto got = server->cli(args);
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::string();
  }

  static inline RedisServer* server = nullptr;
  static inline std::string* skip_reason = nullptr;
  json profile;
};

}  // namespace tarno::daemon::testing
