#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tarno/core/spinning_mutex.hpp"

using namespace std::chrono_literals;
using tarno::core::SpinningMutex;

namespace {

struct Contention {
  const char* name;
  int threads;
  int rounds;
  // How long each holder keeps the lock: none, or longer than a waiter
  // spins, so that the waiters sleep and are woken.
  std::chrono::microseconds hold;
};

class SpinningMutexContention : public ::testing::TestWithParam<Contention> {};

// Every holder is alone inside, and every increment of the unguarded
// counter survives.
TEST_P(SpinningMutexContention, OneHolderAtATime) {
  const auto& c = GetParam();
  SpinningMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < c.threads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < c.rounds; ++i) {
        std::lock_guard lock(mutex);
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++counter;
        if (c.hold.count() > 0) std::this_thread::sleep_for(c.hold);
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, static_cast<long>(c.threads) * c.rounds);
}

INSTANTIATE_TEST_SUITE_P(Holds, SpinningMutexContention,
                         ::testing::Values(Contention{"short", 8, 20000, 0us}, Contention{"pair", 2, 50000, 0us},
                                           Contention{"sleeping", 4, 30, 300us}),
                         [](const auto& info) { return info.param.name; });

TEST(SpinningMutex, TryLockFailsWhileHeldAndAWaiterGetsItOnRelease) {
  SpinningMutex mutex;
  std::unique_lock held(mutex);
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    EXPECT_FALSE(mutex.try_lock());
    std::lock_guard lock(mutex);
    acquired = true;
  });
  // Well past the spin: the waiter is asleep by now and must still not get in.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(acquired);
  held.unlock();
  other.join();
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
