/*
 * These tests stop a running timer wait through PostedStop and check both what the wait returns
 * and what stopped() says. Each body runs on a strand over the pool, builds the PostedStop from
 * its own executor and awaits the operation through run(), which yields an exception slot followed
 * by any value. The stop comes from another thread, after the end, or from the caller's deadline.
 */
#include "tarno/kernel/posted_stop.hpp"

#include "async_test.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace tarno::kernel {
namespace {

using namespace testing;
namespace asio = boost::asio;

class PostedStopTest : public AsyncTest {};

// Waits a day, or `wait`; 1 when its wait was cancelled, 0 otherwise.
awaitable<int> waiting(std::atomic<bool>& started, std::chrono::milliseconds wait = 24h) {
  started = true;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // as_tuple hands the cancellation back as an error code instead of throwing, so a stopped wait
  // still returns a value, 1.
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return error == asio::error::operation_aborted ? 1 : 0;
}

template <class T>
awaitable<T> on_strand(asio::any_io_executor pool, awaitable<T> body) {
  // The body's own executor is this new strand, so a PostedStop made inside it gets the strand and
  // not the bare pool.
  co_return co_await asio::co_spawn(asio::make_strand(pool), std::move(body), asio::use_awaitable);
}

TEST_F(PostedStopTest, ARequestFromAnotherThreadStopsTheOperationOnItsStrand) {
  std::atomic<bool> started{false};
  std::shared_ptr<PostedStop> stop;
  std::atomic<PostedStop*> published{nullptr};
  std::thread requester([&] {
    while (!started) std::this_thread::yield();
    // Never null here: the pointer is published before run() starts the operation that sets
    // `started`.
    published.load()->request();
  });
  auto [value, stopped] = run(on_strand(runtime.executor(), [&]() -> awaitable<std::pair<int, bool>> {
    stop = std::make_shared<PostedStop>(co_await asio::this_coro::executor);
    published = stop.get();
    auto [error, value] = co_await stop->run(waiting(started));
    EXPECT_FALSE(error);
    co_return std::pair{value, stop->stopped()};
  }()));
  requester.join();
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(stopped);
}

TEST_F(PostedStopTest, AnEndedOperationIsNotStoppedAndItsThrowIsHandedBack) {
  auto body = []() -> awaitable<void> {
    std::atomic<bool> started{false};
    auto stop = std::make_shared<PostedStop>(co_await asio::this_coro::executor);
    auto [error, value] = co_await stop->run(waiting(started, 1ms));
    EXPECT_FALSE(error);
    EXPECT_EQ(value, 0);
    stop->request();  // after the end: nothing to stop
    // Goes through the strand's queue once, so that anything the request posted there has run
    // before stopped() is read.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_FALSE(stop->stopped());

    auto throwing = []() -> awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      throw std::runtime_error("gone");
    };
    auto again = std::make_shared<PostedStop>(co_await asio::this_coro::executor);
    auto [thrown] = co_await again->run(throwing());
    EXPECT_TRUE(thrown);
    EXPECT_FALSE(again->stopped());
  };
  run(on_strand(runtime.executor(), body()));
}

// Cancelling the caller (a deadline here) stops the operation too.
TEST_F(PostedStopTest, TheCallersCancellationStopsTheOperation) {
  std::atomic<bool> started{false};
  auto body = [&]() -> awaitable<bool> {
    auto stop = std::make_shared<PostedStop>(co_await asio::this_coro::executor);
    auto [error, value] = co_await stop->run(waiting(started));
    co_return value == 1 && stop->stopped();
  };
  // The 20 ms deadline cancels the day-long wait, yet the body still ends normally and its result
  // is kept.
  auto got = run(on_strand(runtime.executor(), with_timeout(20ms, body())));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
}

}  // namespace
}  // namespace tarno::kernel
