/*
 * Checks that permits are granted in queue order, that none is lost or made up, and that closing
 * ends the waits. A call to acquire takes a place in the queue at once, while awaiting its result
 * can come later and on another thread; several tests depend on that split. Permits go back
 * through release, destruction or reset, and the number left in available() at the end is the
 * usual proof that the books balance. Tasks started with spawn refer to locals of their test, so
 * each such test waits for them through eventually before it ends.
 */
#include "tarno/kernel/semaphore.hpp"

#include "async_test.hpp"

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace tarno::kernel {
namespace {

using namespace testing;
using Acquire = awaitable<std::expected<Permit, SemaphoreClosed>>;

class SemaphoreTest : public AsyncTest {};

TEST_F(SemaphoreTest, WaitersAreServedInTheOrderOfTheirCalls) {
  constexpr int kWaiters = 40;
  // With no permits at the start, all 40 calls have to queue.
  Semaphore sem(0);
  std::mutex m;
  std::vector<int> order;

  std::vector<Acquire> pending;
  // The position is taken here, in the order 0 to 39, though no task awaits its result yet.
  for (int i = 0; i < kWaiters; ++i) pending.push_back(sem.acquire());
  // Started in reverse, on four threads: only the order of the calls counts.
  for (int i = kWaiters - 1; i >= 0; --i) {
    spawn([](Acquire a, int i, std::mutex& m, std::vector<int>& order) -> awaitable<void> {
      auto permit = co_await std::move(a);
      EXPECT_TRUE(permit.has_value());
      {
        // The tasks run on several threads, and the polling lambda below reads the vector as well.
        std::lock_guard lk(m);
        order.push_back(i);
      }
      co_await sleep(100us);
    }(std::move(pending[i]), i, m, order));
  }
  // One permit serves all 40 tasks in turn. Each records its number while it holds the permit and
  // returns it when the coroutine ends, so the recorded order is the order of the grants.
  sem.add_permits(1);

  EXPECT_TRUE(run(eventually([&] {
    std::lock_guard lk(m);
    return order.size() == kWaiters;
  })));
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  std::lock_guard lk(m);
  EXPECT_EQ(order, expected);
}

TEST_F(SemaphoreTest, ALargeRequestAtTheHeadHoldsBackLaterOnes) {
  run([]() -> awaitable<void> {
    Semaphore sem(1);
    auto held = sem.try_acquire();
    EXPECT_TRUE(held);
    // Two are wanted and none is free, so this request becomes the head of the queue.
    auto big = sem.acquire_many(2);
    sem.add_permits(1);
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_FALSE(sem.try_acquire()) << "try_acquire must not jump the queue";
    auto small = sem.acquire();
    EXPECT_EQ(sem.available(), 1u) << "a later request must not overtake the head";

    // One free permit and the returned one make two, just what the head asked for, which leaves 0.
    held.reset();  // two permits now: the head takes both
    EXPECT_EQ(sem.available(), 0u);
    auto big_permit = co_await std::move(big);
    EXPECT_EQ(big_permit->count(), 2u);
    // Of the two permits given back, small takes one and the other stays free, hence the 1 at the
    // end.
    big_permit->release();
    auto small_permit = co_await std::move(small);
    EXPECT_TRUE(small_permit.has_value());
    EXPECT_EQ(sem.available(), 1u);
  }());
}

TEST_F(SemaphoreTest, ACancelledWaiterLeavesTheQueue) {
  run([]() -> awaitable<void> {
    Semaphore sem(0);
    auto head = sem.acquire_many(5);
    auto next = sem.acquire();
    sem.add_permits(1);
    EXPECT_EQ(sem.available(), 1u);

    // Head wants five and only one is free, so it can only time out; its removal must then serve
    // the next waiter without another add_permits.
    auto r = co_await with_timeout(5ms, std::move(head));
    EXPECT_FALSE(r.has_value());
    // With the head gone, the waiter behind it gets the permit at once.
    EXPECT_EQ(sem.available(), 0u);
    auto permit = co_await std::move(next);
    EXPECT_TRUE(permit.has_value());
    permit->release();
    EXPECT_EQ(sem.available(), 1u);
  }());
}

TEST_F(SemaphoreTest, NoPermitIsLostWhenAGrantMeetsACancellation) {
  // The fixed seed gives the same limits and delays in every run, though the thread timing still
  // varies.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    Semaphore sem(0);
    std::atomic<int> done{0};
    // Limit and delay both fall in 0 to 199 microseconds, so either may come first, and some
    // rounds bring them close together.
    const auto limit = std::chrono::microseconds(rng() % 200);
    const auto delay = std::chrono::microseconds(rng() % 200);
    spawn([](Semaphore& sem, std::chrono::microseconds limit, std::atomic<int>& done) -> awaitable<void> {
      auto r = co_await with_timeout(limit, sem.acquire());
      // The outer result tells whether the time ran out, the inner one whether the semaphore was
      // closed; a permit exists only if both hold a value.
      if (r && *r) (*r)->release();  // whether it got one or not, it gives it back
      ++done;
    }(sem, limit, done));
    spawn([](Semaphore& sem, std::chrono::microseconds delay, std::atomic<int>& done) -> awaitable<void> {
      co_await sleep(delay);
      sem.add_permits(1);
      ++done;
    }(sem, delay, done));
    ASSERT_TRUE(run(eventually([&] { return done.load() == 2; })));
    // Whether the permit was taken and released or never granted, exactly the one that was added
    // must be free.
    ASSERT_EQ(sem.available(), 1u) << "round " << round;
  }
}

TEST_F(SemaphoreTest, CloseFailsWaitersAndLaterAcquires) {
  run([]() -> awaitable<void> {
    Semaphore sem(1);
    auto held = sem.try_acquire();
    auto waiting = sem.acquire();
    sem.close();
    // The waiter gets an error value although the only permit is still out, so closing does not
    // wait for permits to return.
    EXPECT_FALSE((co_await std::move(waiting)).has_value());
    EXPECT_FALSE((co_await sem.acquire()).has_value());
    EXPECT_FALSE(sem.try_acquire());
    held.reset();  // returning a permit after close is harmless
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_TRUE(sem.is_closed());
  }());
}

TEST_F(SemaphoreTest, PermitsMoveAndCanBeForgotten) {
  Semaphore sem(3);
  auto p = sem.try_acquire_many(2);
  ASSERT_TRUE(p);
  // The move takes the count of 2 along and leaves 0 behind, so p.reset() gives nothing back and
  // available() stays at 3 - 2 = 1.
  Permit moved = std::move(*p);
  EXPECT_EQ(moved.count(), 2u);
  EXPECT_EQ(p->count(), 0u);
  p.reset();
  EXPECT_EQ(sem.available(), 1u);
  // Forgetting gives up both permits for good: the semaphore is left with one of its three.
  moved.forget();
  EXPECT_EQ(sem.available(), 1u);
  auto q = sem.try_acquire();
  ASSERT_TRUE(q);
  q->release();
  EXPECT_EQ(sem.available(), 1u);
}

TEST_F(SemaphoreTest, BoundsConcurrencyUnderLoad) {
  constexpr int kTasks = 64;
  Semaphore sem(3);
  std::atomic<int> active{0}, peak{0}, finished{0};
  for (int i = 0; i < kTasks; ++i) {
    spawn([](Semaphore& sem, std::atomic<int>& active, std::atomic<int>& peak,
             std::atomic<int>& finished) -> awaitable<void> {
      for (int k = 0; k < 5; ++k) {
        auto permit = co_await sem.acquire();
        const int now = ++active;
        int seen = peak.load();
        // A failed exchange reloads seen, so the loop ends once the peak is at least now,
        // whichever task raised it.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        co_await sleep(50us);
        // The count drops before the permit is destroyed at the end of the iteration, so active
        // does not exceed the permits in use.
        --active;
      }
      ++finished;
    }(sem, active, peak, finished));
  }
  EXPECT_TRUE(run(eventually([&] { return finished.load() == kTasks; })));
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
}

TEST_F(SemaphoreTest, TryAcquiresFromOtherThreadsNeitherLosePermitsNorStrandWaiters) {
  constexpr int kTasks = 16;
  Semaphore sem(2);
  std::atomic<bool> done{false};
  std::atomic<int> finished{0}, taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!done.load()) {
        // The permit lives only as long as the if statement, so these threads keep taking and
        // returning permits while the tasks queue.
        if (auto permit = sem.try_acquire()) ++taken;
      }
    });
  for (int i = 0; i < kTasks; ++i) {
    spawn([](Semaphore& sem, std::atomic<int>& finished) -> awaitable<void> {
      for (int k = 0; k < 200; ++k) {
        auto permit = co_await sem.acquire();
        // Four of the 200 rounds (k = 0, 50, 100, 150) hold the permit across a suspension, which
        // lets a queue build up.
        if (k % 50 == 0) co_await sleep(10us);
      }
      ++finished;
    }(sem, finished));
  }
  EXPECT_TRUE(run(eventually([&] { return finished.load() == kTasks; })));
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(sem.available(), 2u);
}

}  // namespace
}  // namespace tarno::kernel
