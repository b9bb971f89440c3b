// The server's set of connection tasks: drained with a time limit, then
// aborted where they stand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <boost/asio/strand.hpp>

#include "../src/connection_tasks.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"

// GCC 12 misreads Asio's frame allocation when a coroutine's ramp is inlined
// into a test body; the new and delete do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarno::daemon::ConnectionTasks;

asio::awaitable<void> nap(std::chrono::milliseconds d, std::atomic<int>& ended) {
  try {
    co_await tarno::kernel::sleep(d);
  } catch (...) {
    ++ended;
    throw;
  }
  ++ended;
}

TEST(ConnectionTasks, DrainWaitsForTheQuickAndAbortEndsTheRest) {
  tarno::kernel::Runtime runtime{{.workers = 2}};
  ConnectionTasks tasks;
  std::atomic<int> ended{0};
  for (std::chrono::milliseconds d : {10ms, 20ms, 60000ms, 60000ms})
    tasks.spawn(asio::make_strand(runtime.executor()), nap(d, ended));
  EXPECT_EQ(tasks.size(), 4u);

  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(runtime.run_until(tasks.drain(300ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(tasks.size(), 2u);

  tasks.abort();
  EXPECT_TRUE(runtime.run_until(tasks.drain(1s)));
  EXPECT_EQ(ended, 4);
  EXPECT_EQ(tasks.size(), 0u);
  // Nothing left: at once.
  EXPECT_TRUE(runtime.run_until(tasks.drain(0ms)));
}

}  // namespace
