#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarno/core/events/resource_events.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/testing/co_assert.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarno::core::events::ResourceEvents;
using tarno::core::events::ResourceKind;
using tarno::kernel::CancellationToken;

namespace {

TEST(ResourceEvents, VersionsCountPerKind) {
  ResourceEvents events;
  events.publish_resource(ResourceKind::sessions);
  EXPECT_EQ(events.revision(), 1u);
  EXPECT_EQ(
      tarno::json::write(events.versions()),
      R"({"notifications":0,"recordings":0,"configuration":0,"workspace":0,"connections":0,"sessions":1,"transfers":0})");
  tarno::protocol::workspace::ResourceVersions none;
  EXPECT_EQ(
      tarno::json::write(none),
      R"({"notifications":null,"recordings":null,"configuration":0,"workspace":0,"connections":0,"sessions":0,"transfers":0})");
  auto read = tarno::json::read_record<tarno::protocol::workspace::ResourceVersions>(
      *tarno::json::parse(R"({"configuration":3,"workspace":0,"connections":0,"sessions":0,"transfers":0})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->configuration, 3u);
  EXPECT_FALSE(read->notifications);
}

TEST(ResourceEvents, WaitRules) {
  tarno::kernel::Runtime runtime({.workers = 4});
  ResourceEvents events;
  runtime.run_until([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A revision other than the current one, larger included, returns at once.
    auto quick = co_await tarno::kernel::with_timeout(100ms, events.wait(5, CancellationToken()));
    CO_ASSERT_TRUE(quick);
    EXPECT_EQ(*quick, 0u);

    // Two publishes before the waiter runs: one wake-up, revision 2 higher.
    auto waiting = asio::co_spawn(ex, events.wait(0, CancellationToken()), asio::use_awaitable);
    events.publish_resource(ResourceKind::configuration);
    events.publish_resource(ResourceKind::transfers);
    EXPECT_EQ(co_await std::move(waiting), 2u);

    // A publish wakes a waiter on the current revision.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await tarno::kernel::sleep(30ms);
          events.publish_resource(ResourceKind::workspace);
        },
        asio::detached);
    auto woken = co_await tarno::kernel::with_timeout(2s, events.wait(2, CancellationToken()));
    CO_ASSERT_TRUE(woken);
    EXPECT_EQ(*woken, 3u);

    // Cancellation ends the wait at once with the unchanged revision.
    CancellationToken token;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await tarno::kernel::sleep(30ms);
          token.cancel();
        },
        asio::detached);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await events.wait(3, token), 3u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }());
}

TEST(ResourceEvents, QuietWaitEndsAfterTwentySeconds) {
  tarno::kernel::Runtime runtime({.workers = 2});
  ResourceEvents events;
  auto start = std::chrono::steady_clock::now();
  auto revision = runtime.run_until(events.wait(0, CancellationToken()));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(revision, 0u);
  EXPECT_GE(waited, 19900ms);
  EXPECT_LT(waited, 25s);
}

}  // namespace
