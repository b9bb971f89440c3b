// The processor time that benchmarks read of the daemon and its threads,
// from /proc files whose command name may hold spaces and parentheses.
#include "tarno/testing/proc.hpp"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tarno::testing {
namespace {

double own_thread_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(ProcTest, ProcessorTimeIsReadPastANameWithSpacesAndParentheses) {
  // A name within the 15 characters a thread's can hold, after which a split
  // at the first ')' or at spaces would take the wrong fields.
  constexpr const char* kName = "a) b) (c 1 2 3";
  std::atomic<double> used{0};
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    ::pthread_setname_np(::pthread_self(), kName);
    while (!stop.load(std::memory_order_relaxed)) used = own_thread_seconds();
  });
  // Several clock ticks of the thread's own time, which /proc counts in ticks.
  while (used < 0.1) std::this_thread::yield();
  const double thread_seconds = threads_cpu_seconds(::getpid(), kName);
  const double process_seconds = cpu_seconds(::getpid());
  stop = true;
  busy.join();
  EXPECT_GT(thread_seconds, 0.05);
  EXPECT_LT(thread_seconds, used + 1.0);
  EXPECT_GE(process_seconds, thread_seconds);
  EXPECT_EQ(threads_cpu_seconds(::getpid(), "no such thread"), 0);
  EXPECT_EQ(cpu_seconds(-1), 0);
}

}  // namespace
}  // namespace tarno::testing
