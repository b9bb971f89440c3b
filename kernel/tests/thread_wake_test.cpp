#include "../src/thread_wake.hpp"

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarno/testing/eventually.hpp"

namespace tarno::kernel::testing {
namespace {

using namespace std::chrono_literals;
using detail::ThreadWake;

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Hand-overs at every pace, from at once to long after the waiter has gone
// to sleep: each wait returns only after its release, sees what was written
// before it, and none is lost. Quick ones keep the waiter spinning, slow ones
// put it to sleep, and it must come back from each to the other.
TEST(ThreadWake, EveryReleaseEndsOneWaitWhateverItsPace) {
  const std::vector<std::chrono::microseconds> paces = {0us, 0us, 5us, 30us,   0us,  300us, 2000us,
                                                        0us, 0us, 0us, 1000us, 10us, 0us};
  constexpr int kRounds = 40;
  ThreadWake wake;
  std::atomic<int> given{0};
  int handed = 0;  // written before each release, read after each wait
  std::vector<int> seen;
  std::thread waiter([&] {
    for (std::size_t i = 0; i < paces.size() * kRounds; ++i) {
      wake.wait();
      seen.push_back(handed);
      given.fetch_sub(1, std::memory_order_release);
    }
  });
  int n = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (auto pace : paces) {
      std::this_thread::sleep_for(pace);
      handed = ++n;
      given.fetch_add(1, std::memory_order_acq_rel);
      wake.release();
      // One release per wait: the next comes once this one was taken.
      while (given.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }
  }
  waiter.join();
  ASSERT_EQ(seen.size(), paces.size() * kRounds);
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int>(i) + 1);
}

// A release before the wait is kept for it.
TEST(ThreadWake, AReleaseBeforeTheWaitIsKept) {
  ThreadWake wake;
  for (int i = 0; i < 3; ++i) {
    wake.release();
    const auto start = std::chrono::steady_clock::now();
    wake.wait();
    // At once: on a busy machine, within a scheduling delay or two.
    EXPECT_LT(std::chrono::steady_clock::now() - start, tarno::testing::scaled(50ms));
  }
}

// A thread left waiting sleeps: its spin is short and bounded, then it uses
// no CPU however long the wait, the first wait after quick ones included.
TEST(ThreadWake, AWaitingThreadSleepsAfterAShortSpin) {
  ThreadWake wake, ack;
  std::chrono::nanoseconds spent{};
  std::thread waiter([&] {
    // Quick hand-overs first: the habit is then to spin.
    for (int i = 0; i < 5; ++i) {
      wake.wait();
      ack.release();
    }
    const auto before = thread_cpu_time();
    wake.wait();
    spent = thread_cpu_time() - before;
  });
  for (int i = 0; i < 5; ++i) {
    wake.release();
    ack.wait();
  }
  std::this_thread::sleep_for(300ms);
  wake.release();
  waiter.join();
  // A 300 ms wait that spun throughout would have used about that much.
  EXPECT_LT(spent, 30ms);
}

}  // namespace
}  // namespace tarno::kernel::testing
