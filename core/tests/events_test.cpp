/*
 * Checks how ResourceEvents counts publishes and wakes its waiters. A publish raises the count of
 * its kind and one revision shared by the kinds; a coroutine passes the number it last saw and
 * waits until the current one differs, it is cancelled or the wait's own time runs out. The
 * waiting tests drive a coroutine with run_until, mostly against a detached coroutine that sleeps
 * briefly before it publishes or cancels. The counts carry over within a test, so the numbers
 * expected later depend on the publishes made earlier.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "tarno/kernel/awaitable_operators.hpp"

#include "tarno/core/events/resource_events.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/testing/co_assert.hpp"
#include "tarno/testing/thrown_count.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarno::core::events::ResourceEvents;
using tarno::core::events::ResourceKind;
using tarno::kernel::CancellationToken;

using tarno::testing::thrown_count;

namespace {

TEST(ResourceEvents, VersionsCountPerKind) {
  ResourceEvents events;
  events.publish_resource(ResourceKind::sessions);
  EXPECT_EQ(events.revision(), 1u);
  EXPECT_EQ(
      tarno::json::write(events.versions()),
      R"({"notifications":0,"recordings":0,"configuration":0,"workspace":0,"connections":0,"sessions":1,"transfers":0})");
  // A record that no ResourceEvents has filled writes null for notifications and recordings but 0
  // for the rest: only these two tell "no value" from zero.
  tarno::protocol::workspace::ResourceVersions none;
  EXPECT_EQ(
      tarno::json::write(none),
      R"({"notifications":null,"recordings":null,"configuration":0,"workspace":0,"connections":0,"sessions":0,"transfers":0})");
  // The input leaves out both optional counters. Reading must accept that and keep them empty, not
  // turn them into 0.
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
    // The plain ASSERT macros leave with a bare return, which a coroutine does not allow, hence
    // the CO_ form.
    CO_ASSERT_TRUE(quick);
    EXPECT_EQ(*quick, 0u);

    // Two publishes before the waiter runs: one wake-up, revision 2 higher.
    auto waiting = asio::co_spawn(ex, events.wait(0, CancellationToken()), asio::use_awaitable);
    // With use_awaitable the spawned wait starts only when `waiting` is awaited, so both publishes
    // are done by then and it finds 2 against its 0.
    events.publish_resource(ResourceKind::configuration);
    events.publish_resource(ResourceKind::transfers);
    EXPECT_EQ(co_await std::move(waiting), 2u);

    // A publish wakes a waiter on the current revision.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          // The pause lets the outer coroutine suspend in wait(2) first. A publish before that
          // would make the wait return at once and leave the wake-up untested.
          co_await tarno::kernel::sleep(30ms);
          events.publish_resource(ResourceKind::workspace);
        },
        asio::detached);
    auto woken = co_await tarno::kernel::with_timeout(2s, events.wait(2, CancellationToken()));
    CO_ASSERT_TRUE(woken);
    EXPECT_EQ(*woken, 3u);

    // Cancellation ends the wait at once with the unchanged revision.
    CancellationToken token;
    // co_spawn gets the lambda itself, not the result of calling it, so the closure with its
    // references lives as long as the coroutine runs.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await tarno::kernel::sleep(30ms);
          token.cancel();
        },
        asio::detached);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await events.wait(3, token), 3u);
    // The revision alone cannot prove the cancellation: a wait that ran into its own limit of
    // about 20 seconds would also return 3. The elapsed time tells the two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }());
}

// A wait for one kind sleeps through the publishes of the others.
TEST(ResourceEvents, WaitForOneKind) {
  tarno::kernel::Runtime runtime({.workers = 4});
  ResourceEvents events;
  runtime.run_until([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    events.publish_resource(ResourceKind::configuration);
    // A version other than the current one returns at once.
    auto quick = co_await tarno::kernel::with_timeout(
        100ms, events.wait_kind(ResourceKind::configuration, 0, CancellationToken()));
    CO_ASSERT_TRUE(quick);
    EXPECT_EQ(*quick, 1u);

    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          // These publishes move the shared revision from 1 to 6 while configuration stays at 1. A
          // wait_kind that ended on one of them would return 1, not the 2 expected below.
          for (int i = 0; i < 5; ++i) {
            co_await tarno::kernel::sleep(10ms);
            events.publish_resource(ResourceKind::workspace);
          }
          co_await tarno::kernel::sleep(10ms);
          events.publish_resource(ResourceKind::configuration);
        },
        asio::detached);
    auto woken =
        co_await tarno::kernel::with_timeout(5s, events.wait_kind(ResourceKind::configuration, 1, CancellationToken()));
    CO_ASSERT_TRUE(woken);
    EXPECT_EQ(*woken, 2u);
    // Every workspace publish came before the configuration one.
    EXPECT_EQ(events.versions().workspace, 5u);

    CancellationToken token;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await tarno::kernel::sleep(30ms);
          // The publish of another kind comes before the cancel, so the wait has to ignore the
          // first and end on the second, with configuration still at 2.
          events.publish_resource(ResourceKind::sessions);
          token.cancel();
        },
        asio::detached);
    EXPECT_EQ(co_await events.wait_kind(ResourceKind::configuration, 2, token), 2u);
    EXPECT_EQ(events.versions().sessions, 1u);
  }());
}

// Every commit ends the waits of its moment; the branches of each wait that
// lose (the cancellation and the timer to a publish, the publish and the
// timer to a cancellation) must end without a thrown abort.
TEST(ResourceEvents, WaitsEndWithoutThrowing) {
  using namespace tarno::kernel::awaitable_operators;
  // If the counter were not hooked up, the comparison at the end would hold whatever was thrown.
  // One known throw must therefore move it by exactly one first.
  const int hooked = thrown_count.load();
  try {
    throw std::runtime_error("counted");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(thrown_count.load(), hooked + 1) << "the throw counter is not in place";

  tarno::kernel::Runtime runtime({.workers = 4});
  ResourceEvents events;
  constexpr int kRounds = 40;
  int woken = 0, cancelled = 0;
  const int before = thrown_count.load();
  runtime.run_until([&]() -> asio::awaitable<void> {
    for (int round = 0; round < kRounds; ++round) {
      const std::uint64_t since = events.revision();
      CancellationToken token;
      // Even rounds publish and odd rounds cancel, 20 of each in 40 rounds.
      const bool by_cancel = round % 2 == 1;
      auto later = [&]() -> asio::awaitable<void> {
        co_await tarno::kernel::sleep(1ms);
        if (by_cancel)
          token.cancel();
        else
          events.publish_resource(ResourceKind::workspace);
      };
      // The && runs both sides together and finishes when both are done, so `later` no longer uses
      // this round's token and flag when they go out of scope.
      auto both = events.wait(since, token) && later();
      const std::uint64_t revision = co_await std::move(both);
      // Round 0 starts at 0 and its publish gives 1; round 1 starts at 1 and its cancellation
      // returns 1 again.
      if (revision == since + 1) ++woken;
      if (revision == since && token.is_cancelled()) ++cancelled;
    }
  }());
  EXPECT_EQ(woken, kRounds / 2);
  EXPECT_EQ(cancelled, kRounds / 2);
  EXPECT_EQ(thrown_count.load(), before);
}

TEST(ResourceEvents, QuietWaitEndsAfterTwentySeconds) {
  tarno::kernel::Runtime runtime({.workers = 2});
  ResourceEvents events;
  auto start = std::chrono::steady_clock::now();
  // Nobody publishes and nobody can cancel this token, so only the time limit inside wait can end
  // it, with the revision unchanged. The test really takes these 20 seconds.
  auto revision = runtime.run_until(events.wait(0, CancellationToken()));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(revision, 0u);
  EXPECT_GE(waited, 19900ms);
  EXPECT_LT(waited, 25s);
}

}  // namespace
