// The race of a transfer's operations against its cancellation: who wins,
// what the loser sees, and that a cancel from another thread reaches the
// operation on its own strand.
#include "race.hpp"

#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keldaron::sync::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What an operation saw: whether it started, and whether its wait was
// cancelled under it.
struct Seen {
  std::atomic<bool> started{false};
  std::atomic<bool> aborted{false};
};

// Waits `wait` (forever when zero), then gives 7; a cancelled wait gives -1.
asio::awaitable<int> waiting(Seen& seen, std::chrono::milliseconds wait) {
  seen.started = true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait == 0ms ? 24h : wait);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    seen.aborted = true;
    co_return -1;
  }
  co_return 7;
}

// `raced` run on a strand of the runtime, as a session runs its transfer.
template <class T>
T on_strand(tarno::kernel::Runtime& runtime, asio::awaitable<T> raced) {
  return runtime.run_until(
      asio::co_spawn(asio::make_strand(runtime.executor()), std::move(raced), asio::use_awaitable));
}

TEST(SyncRaceTest, TheOperationWinsUnlessTheCancelCameFirstOrStopsIt) {
  tarno::kernel::Runtime runtime{tarno::kernel::Runtime::Options{.workers = 2}};

  {  // Not canceled: the operation's value, and a later cancel changes nothing.
    TransferCancellation c;
    Seen seen;
    auto got = on_strand(runtime, race(waiting(seen, 1ms), c));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 7);
    c.cancel();
    EXPECT_FALSE(seen.aborted);
  }
  {  // Canceled before: the operation never starts.
    TransferCancellation c;
    c.cancel();
    Seen seen;
    auto got = on_strand(runtime, race(waiting(seen, 0ms), c));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "file transfer was canceled");
    EXPECT_FALSE(seen.started);
  }
  {  // Canceled from another thread while the operation waits: it is stopped,
     // and its own answer is not the race's.
    TransferCancellation c;
    Seen seen;
    std::thread canceler([&] {
      while (!seen.started) std::this_thread::yield();
      c.cancel();
    });
    auto got = on_strand(runtime, race(waiting(seen, 0ms), c));
    canceler.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "file transfer was canceled");
    EXPECT_TRUE(seen.aborted);
  }
  {  // A void operation.
    TransferCancellation c;
    bool ran = false;
    auto got = on_strand(runtime, race(
                                      [](bool& ran) -> asio::awaitable<void> {
                                        ran = true;
                                        co_return;
                                      }(ran),
                                      c));
    EXPECT_TRUE(got.has_value());
    EXPECT_TRUE(ran);
  }
}

TEST(SyncRaceTest, AnAbandonedRaceStopsItsOperationAndAThrowIsPassedOn) {
  tarno::kernel::Runtime runtime{tarno::kernel::Runtime::Options{.workers = 2}};
  TransferCancellation c;
  Seen seen;
  // The race itself abandoned, as a deadline does: it ends, stopping its
  // operation, and says canceled.
  auto timed = on_strand(runtime, tarno::kernel::with_timeout(20ms, race(waiting(seen, 0ms), c)));
  ASSERT_TRUE(timed.has_value());
  EXPECT_FALSE(timed->has_value());
  EXPECT_TRUE(seen.aborted);
  EXPECT_FALSE(c.is_canceled());

  // An operation that throws ends the race with its exception, where the
  // race must not wait on for a cancel that may never come.
  auto throwing = []() -> asio::awaitable<int> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("device gone");
  };
  EXPECT_THROW(on_strand(runtime, tarno::kernel::with_timeout(10s, race(throwing(), c))), std::runtime_error);
}

// Cancels land at every moment of a race, from a thread of their own, while
// several races share the handle: each race ends, either way, and a stop
// reaches its operation on the operation's strand.
TEST(SyncRaceTest, CancelsFromAnotherThreadAtAnyMomentEndEveryRace) {
  tarno::kernel::Runtime runtime{tarno::kernel::Runtime::Options{.workers = 3}};
  constexpr int kRounds = 200;
  constexpr int kRaces = 4;
  for (int round = 0; round < kRounds; ++round) {
    TransferCancellation c;
    std::atomic<int> ended{0};
    std::atomic<int> started{0};
    auto one = [&](int index) -> asio::awaitable<void> {
      Seen seen;
      started.fetch_add(1);
      // Short waits finish in turn, the last one waits for the cancel.
      for (int i = 0; i < 3; ++i) {
        auto got = co_await race(waiting(seen, i < 2 ? std::chrono::milliseconds(index % 2) : 0ms), c);
        if (!got) break;
      }
      ended.fetch_add(1);
    };
    for (int i = 0; i < kRaces; ++i) asio::co_spawn(asio::make_strand(runtime.executor()), one(i), asio::detached);
    if (round % 2 == 0) {
      while (started.load() < kRaces) std::this_thread::yield();
    }
    c.cancel();
    while (ended.load() < kRaces) std::this_thread::yield();
  }
}

}  // namespace
}  // namespace keldaron::sync::detail
