// Desktop Redis sessions through Core::call on a real redis-server: an
// ended one stays registered, past the sweep of ended sessions, until its
// tab closes it.
#include <gtest/gtest.h>

#include <chrono>

#include "core_fixture.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/testing/redis_server.hpp"

namespace {

using namespace std::chrono_literals;
using tarno::testing::Json;
using tarno::testing::RedisServer;

class RedisSessions : public tarno::testing::CoreTest {};

TEST_F(RedisSessions, AnEndedDesktopSessionOutlivesTheSweepUntilItIsClosed) {
  auto server = RedisServer::start({});
  if (!server) GTEST_SKIP() << server.error();
  auto saved =
      admin_call("redis.profile.save",
                 {{"profile", {{"id", ""}, {"name", "cache"}, {"address", "127.0.0.1"}, {"port", (*server)->port()}}}});
  ASSERT_TRUE(saved) << saved.error().message;
  auto opened = admin_call("redis.open", {{"profile_id", (*saved)["id"]}});
  ASSERT_TRUE(opened) << opened.error().message;
  const std::string id = (*opened)["id"];
  ASSERT_TRUE(admin_call("redis.disconnect", {{"id", id}}));

  // Well past the age at which ended sessions left to the sweep go.
  tarno::core::service::sessions::maintain_resources(*core, std::chrono::steady_clock::now() + 1h);
  auto context = admin_call("redis.context", {{"id", id}});
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().code, "redis_disconnected") << context.error().message;
  auto closed = admin_call("redis.close", {{"id", id}});
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(*closed, true);
  EXPECT_FALSE(admin_call("redis.close", {{"id", id}}));
}

}  // namespace
