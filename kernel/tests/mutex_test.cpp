/*
 * Checks that the coroutine Mutex excludes other holders even while its holder is suspended, and
 * that it serves waiters in the order of their lock() calls. Both tests spawn competing tasks and
 * poll for their completion with eventually().
 */
#include "tarno/kernel/mutex.hpp"

#include "async_test.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace tarno::kernel {
namespace {

using namespace testing;

class MutexTest : public AsyncTest {};

TEST_F(MutexTest, ExcludesAcrossSuspensionsOnManyThreads) {
  Mutex mutex;
  int inside = 0;  // guarded by `mutex` alone
  std::atomic<int> overlaps{0}, finished{0};
  constexpr int kTasks = 32;
  for (int i = 0; i < kTasks; ++i) {
    spawn([](Mutex& mutex, int& inside, std::atomic<int>& overlaps, std::atomic<int>& finished) -> awaitable<void> {
      for (int k = 0; k < 10; ++k) {
        auto guard = co_await mutex.lock();
        // A plain int is enough as long as the mutex works; a second holder would raise it to 2
        // and count as an overlap.
        if (++inside != 1) ++overlaps;
        // Suspends with the guard held, giving other tasks the chance to enter.
        co_await sleep(20us);
        --inside;
      }
      ++finished;
    }(mutex, inside, overlaps, finished));
  }
  EXPECT_TRUE(run(eventually([&] { return finished.load() == kTasks; })));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(MutexTest, LocksInTheOrderOfTheCalls) {
  Mutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::mutex m;
  std::vector<int> order;
  std::vector<awaitable<MutexGuard>> pending;
  // The lock() calls run 0 to 9 but are awaited from 9 down to 0, so the expected order shows that
  // the call takes the place in the queue.
  for (int i = 0; i < 10; ++i) pending.push_back(mutex.lock());
  for (int i = 9; i >= 0; --i) {
    spawn([](awaitable<MutexGuard> lock, int i, std::mutex& m, std::vector<int>& order) -> awaitable<void> {
      auto guard = co_await std::move(lock);
      std::lock_guard lk(m);
      order.push_back(i);
    }(std::move(pending[i]), i, m, order));
  }
  EXPECT_FALSE(mutex.try_lock()) << "try_lock must not jump the queue";
  held.reset();
  EXPECT_TRUE(run(eventually([&] {
    std::lock_guard lk(m);
    return order.size() == 10;
  })));
  std::lock_guard lk(m);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace tarno::kernel
