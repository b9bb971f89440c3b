#include "tarno/kernel/timeout.hpp"

#include "async_test.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <thread>

namespace tarno::kernel {
namespace {

using namespace testing;

class TimeoutTest : public AsyncTest {};

awaitable<int> answer_after(std::chrono::milliseconds delay) {
  co_await sleep(delay);
  co_return 42;
}

awaitable<void> record_abort(bool& aborted) {
  try {
    co_await sleep(10s);
  } catch (const boost::system::system_error& e) {
    aborted = e.code() == boost::asio::error::operation_aborted;
    throw;
  }
}

awaitable<int> fail_after(std::chrono::milliseconds delay) {
  co_await sleep(delay);
  throw std::runtime_error("broken");
}

TEST_F(TimeoutTest, AnOperationThatEndsInTimeGivesItsValue) {
  run([]() -> awaitable<void> {
    auto r = co_await with_timeout(1s, answer_after(1ms));
    EXPECT_EQ(r.value_or(0), 42);
    auto v = co_await with_timeout(1s, sleep(1ms));
    EXPECT_TRUE(v.has_value());
  }());
}

TEST_F(TimeoutTest, ALateOperationIsCancelledThroughItsSlot) {
  run([]() -> awaitable<void> {
    bool aborted = false;
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await with_timeout(10ms, record_abort(aborted));
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "the operation timed out");
    EXPECT_TRUE(aborted) << "the operation must have been cancelled, and have ended, by now";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }());
}

TEST_F(TimeoutTest, AnExceptionOfTheOperationIsPassedOn) {
  run([]() -> awaitable<void> {
    try {
      (void)co_await with_timeout(1s, fail_after(1ms));
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "broken");
    }
  }());
}

TEST_F(TimeoutTest, CancellingTheTimeoutItselfCancelsTheOperation) {
  run([]() -> awaitable<void> {
    bool aborted = false;
    // The outer limit cancels the inner with_timeout, which must not report
    // a time-out of its own but end by the cancellation.
    auto outer = co_await with_timeout(10ms, with_timeout(10s, record_abort(aborted)));
    EXPECT_FALSE(outer.has_value());
    EXPECT_TRUE(aborted);
  }());
}

awaitable<int> answer_now() { co_return 7; }

// How many of `rounds` waits that end by their operation resumed the caller
// on another thread than the one it waited on.
awaitable<int> moves_over(int rounds) {
  int moved = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto before = std::this_thread::get_id();
    auto r = co_await with_timeout(10s, answer_now());
    EXPECT_EQ(r.value_or(0), 7);
    if (std::this_thread::get_id() != before) ++moved;
  }
  co_return moved;
}

TEST_F(TimeoutTest, AnOperationThatEndsFirstResumesTheCallerOnItsOwnWorker) {
  // On a strand of the pool, as tasks run: a timer placed on any of the
  // four workers would take the caller over to its worker most times.
  auto strand = boost::asio::make_strand(runtime.executor());
  const int moved = run(boost::asio::co_spawn(strand, moves_over(64), boost::asio::use_awaitable));
  EXPECT_EQ(moved, 0);
}

}  // namespace
}  // namespace tarno::kernel
