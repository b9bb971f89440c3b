/*
 * Checks how blocking jobs behave when coroutines hand them to the gates run, database and
 * recordings. The tests cover three things: how many jobs one gate lets run at once, how a job's
 * value, error or exception reaches the awaiting coroutine, and what becomes of a job whose caller
 * gives up while it is still queued. Each test drives its coroutine to the end with run_until on a
 * Runtime of its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarno/core/blocking.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/testing/co_assert.hpp"

namespace asio = boost::asio;
namespace blocking = tarno::core::blocking;
using namespace std::chrono_literals;
using tarno::protocol::Error;

namespace {

// Starts `n` jobs on one gate that each hold their permit until released,
// and reports how many ran at once at most.
template <class Gate>
int peak_concurrency(Gate gate, int n) {
  tarno::kernel::Runtime runtime({.workers = 4});
  std::atomic<int> running{0}, peak{0}, done{0};
  std::atomic<bool> release{false};
  auto job = [&]() -> asio::awaitable<void> {
    auto pending = gate([&] {
      int now = ++running;
      // On failure compare_exchange_weak reloads seen, so the loop ends once the peak is at least
      // now: with now 3 and seen 2 it stores 3, but if another job stored 4 first, seen becomes 4
      // and nothing is written.
      for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      while (!release) std::this_thread::sleep_for(1ms);
      --running;
      return 1;
    });
    auto r = co_await std::move(pending);
    EXPECT_TRUE(r.has_value());
    ++done;
  };
  return runtime.run_until([&]() -> asio::awaitable<int> {
    for (int i = 0; i < n; ++i) asio::co_spawn(co_await asio::this_coro::executor, job(), asio::detached);
    // Nothing is released before the peak is read, so the jobs that got a permit pile up and the
    // rest stay queued.
    co_await tarno::kernel::sleep(200ms);
    int observed = peak;
    release = true;
    while (done < n) co_await tarno::kernel::sleep(5ms);
    co_return observed;
  }());
}

TEST(Blocking, GatesBoundConcurrentJobs) {
  // More jobs than permits are started each time, 5, 3 and 6, so a gate without a bound would
  // report those numbers and a stricter one fewer than expected.
  EXPECT_EQ(peak_concurrency([](auto f) { return blocking::run(std::move(f)); }, 5), 4);
  EXPECT_EQ(peak_concurrency([](auto f) { return blocking::database(std::move(f)); }, 3), 2);
  EXPECT_EQ(peak_concurrency([](auto f) { return blocking::recordings(std::move(f)); }, 6), 4);
}

TEST(Blocking, ValuesErrorsAndThrowingJobs) {
  tarno::kernel::Runtime runtime({.workers = 2});
  runtime.run_until([]() -> asio::awaitable<void> {
    auto plain_job = blocking::database([] { return 41 + 1; });
    auto plain = co_await std::move(plain_job);
    CO_ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, 42);

    auto flat_job = blocking::database([]() -> std::expected<std::string, Error> { return "row"; });
    auto flat = co_await std::move(flat_job);
    CO_ASSERT_TRUE(flat);
    EXPECT_EQ(*flat, "row");

    // A job's own expected is not nested in the result: its RpcError arrives as the Error of the
    // awaited value.
    auto failed_job = blocking::database([]() -> std::expected<int, tarno::protocol::RpcError> {
      return std::unexpected(tarno::protocol::RpcError("busy", "Held"));
    });
    auto failed = co_await std::move(failed_job);
    CO_ASSERT_FALSE(failed);
    CO_ASSERT_TRUE(failed.error().rpc_error() != nullptr);
    EXPECT_EQ(failed.error().rpc_error()->code, "busy");

    auto thrown_job = blocking::database([]() -> int { throw std::runtime_error("disk on fire"); });
    auto thrown = co_await std::move(thrown_job);
    CO_ASSERT_FALSE(thrown);
    EXPECT_NE(thrown.error().message().find("disk on fire"), std::string::npos);

    // The permit of the failed job came back: both permits are usable again.
    auto a_job = blocking::database([] { return 1; });
    auto a = co_await std::move(a_job);
    auto b_job = blocking::database([] { return 2; });
    auto b = co_await std::move(b_job);
    EXPECT_TRUE(a && b);
  }());
}

TEST(Blocking, CallerCancelledWhileQueuedRunsNothing) {
  tarno::kernel::Runtime runtime({.workers = 2});
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  runtime.run_until([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Occupy both database permits.
    for (int i = 0; i < 2; ++i)
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto hold = blocking::database([&] {
              while (!release) std::this_thread::sleep_for(1ms);
              return 0;
            });
            (void)co_await std::move(hold);
          },
          asio::detached);
    // Gives both holders time to take their permits; otherwise the next job could start at once
    // and count in ran.
    co_await tarno::kernel::sleep(50ms);
    auto queued = blocking::database([&] {
      ++ran;
      return 0;
    });
    auto r = co_await tarno::kernel::with_timeout(50ms, std::move(queued));
    EXPECT_FALSE(r.has_value());
    release = true;
    // With release set the permits come free, so a job left in the queue would get to run during
    // this wait.
    co_await tarno::kernel::sleep(100ms);
    EXPECT_EQ(ran, 0);
  }());
}

}  // namespace
