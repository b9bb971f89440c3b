// The entry points of an open Redis session that need no server: the call
// that a stopped session ends at once, the pinned database read, and the
// checks that refuse a request before any command is sent (the route names
// a port nothing listens on, so a command sent would fail differently).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tarno/core/service/redis.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/testing/sshd.hpp"

namespace {

namespace asio = boost::asio;
namespace redis = tarno::core::service::redis;
using Json = nlohmann::json;

std::shared_ptr<redis::RedisSession> offline(bool pinned) {
  auto route = std::make_shared<tarno::core::redis::Route>();
  route->profile.id = "p";
  route->profile.name = "cache";
  route->profile.address = "127.0.0.1";
  route->profile.port = tarno::testing::free_port();
  auto session = std::make_shared<redis::RedisSession>();
  session->route = route;
  session->pinned = pinned;
  session->command = tarno::core::redis::Connection(4);
  return session;
}

std::string code(const redis::Answer& answer) { return answer ? "ok" : answer.error().code; }

TEST(RedisSessionCall, RequestsAreRefusedBeforeAnyCommand) {
  tarno::kernel::Runtime runtime({.workers = 1});
  auto session = offline(true);
  struct Case {
    std::string method;
    Json params;
    std::string code;
  };
  const Case cases[] = {
      {"redis.writing", {{"enabled", "true"}}, "invalid_input"},
      {"redis.database", {{"database", 2}}, "redis_database_changed"},
      {"redis.database", {{"database", 4'294'967'296}}, "invalid_input"},
      {"redis.key.delete", {{"key", "YQ=="}, {"database", 4}}, "redis_read_only"},
      {"redis.inspect", {{"key", "YQ=="}, {"database", 3}}, "redis_database_changed"},
      {"redis.nothing", Json::object(), "method_not_found"},
      {"redis.prefetch", {{"keys", Json::array()}}, "invalid_input"},
      {"redis.keys", {{"more", true}}, "invalid_input"},
      {"redis.keys", {{"mode", "regex"}}, "invalid_input"},
      {"redis.keys", {{"database", 3}}, "redis_database_changed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code(runtime.run_until(redis::call(session, c.method, c.params))), c.code) << c.method << c.params;
  const auto answer = runtime.run_until(redis::call(session, "redis.database", {{"database", 4}}));
  EXPECT_EQ(answer.value(), (Json{{"database", 4}, {"writing", false}}));
  EXPECT_EQ(runtime.run_until(redis::call(session, "redis.keys.cancel", Json::object())).value(), true);

  const auto context = runtime.run_until(redis::call(session, "redis.context", Json::object())).value();
  EXPECT_EQ(context["database"], 4);
  EXPECT_EQ(context["profile"]["name"], "cache");
  // The update needs no switch, but an unreachable server then answers.
  session->writing = false;
  EXPECT_EQ(
      code(runtime.run_until(redis::call(session, "redis.string.update",
                                         {{"key", "YQ=="}, {"value", "YQ=="}, {"expected", "YQ=="}, {"database", 4}}))),
      "redis_tcp");

  session->cancel.cancel();
  EXPECT_EQ(code(runtime.run_until(redis::call(session, "redis.context", Json::object()))), "redis_disconnected");
}

// A long command holds the command lock for 200 ms.
// It keeps the session (and so the mutex) alive for as long as it holds it.
asio::awaitable<void> hold([[maybe_unused]] std::shared_ptr<redis::RedisSession> session,
                           tarno::kernel::MutexGuard guard) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
  co_await timer.async_wait(asio::use_awaitable);
  guard.unlock();
}

// The pinned database and whether reading it waited for the lock.
asio::awaitable<std::pair<std::optional<std::uint32_t>, bool>> pinned_while_held(
    std::shared_ptr<redis::RedisSession> session) {
  auto guard = session->command_lock.try_lock();
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(co_await asio::this_coro::executor, hold(session, std::move(*guard)), asio::detached);
  auto database = co_await redis::pinned_database(*session);
  co_return std::pair{database, std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(150)};
}

TEST(RedisSessionCall, OnlyAPinnedSessionWaitsForItsDatabase) {
  tarno::kernel::Runtime runtime({.workers = 1});
  const auto unpinned = runtime.run_until(pinned_while_held(offline(false)));
  EXPECT_EQ(unpinned.first, std::nullopt);
  EXPECT_FALSE(unpinned.second);
  const auto pinned = runtime.run_until(pinned_while_held(offline(true)));
  EXPECT_EQ(pinned.first, 4u);
  EXPECT_TRUE(pinned.second);
}

}  // namespace
