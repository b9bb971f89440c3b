#include "tarno/kernel/branch.hpp"

#include "async_test.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace tarno::kernel {
namespace {

namespace asio = boost::asio;
using namespace testing;
using Strand = asio::strand<asio::any_io_executor>;
// What a group of two branches gives: the order they ended in, and each
// one's exception and value.
template <class A, class B>
using Outcome = std::tuple<std::array<std::size_t, 2>, std::exception_ptr, A, std::exception_ptr, B>;

class BranchTest : public AsyncTest {
 protected:
  Strand strand() { return asio::make_strand(runtime.executor()); }
};

// Waits until cancelled, and tells whether the cancellation reached it on
// `home`. `armed` counts it in just before it waits: a cancel handed to
// `home` runs only once the wait is in place.
awaitable<bool> cancelled_on(Strand home, std::atomic<int>* armed = nullptr) {
  std::atomic<bool> on_home{false};
  auto filter = [&](asio::cancellation_type type) {
    on_home = home.running_in_this_thread();
    return type;
  };
  co_await asio::this_coro::reset_cancellation_state(filter);
  asio::steady_timer timer(home, std::chrono::hours(1));
  if (armed) ++*armed;
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  EXPECT_EQ(error, asio::error::operation_aborted);
  co_return on_home.load();
}

awaitable<bool> ends_at_once() { co_return true; }

// A group whose first branch waits on its own strand and whose second ends
// on the group's: the end cancels the first, which must hear of it on its
// strand, whichever of the group's sides the cancel comes from.
TEST_F(BranchTest, TheGroupCancelsABranchOnItsOwnStrand) {
  const auto waiting = strand();
  const auto ending = strand();
  auto [order, e0, on_home, e1, ended] = run([&]() -> awaitable<Outcome<bool, bool>> {
    auto group = asio::experimental::make_parallel_group(branch_on(waiting, cancelled_on(waiting)),
                                                         branch_on(ending, ends_at_once()));
    co_return co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }());
  EXPECT_EQ(order[0], 1u);
  EXPECT_FALSE(e0);
  EXPECT_FALSE(e1);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(on_home) << "the cancellation ran on the thread of the branch that ended";
}

// Cancelled from outside, the group passes the cancel to each branch on the
// branch's strand too.
TEST_F(BranchTest, ACancelOfTheWholeGroupReachesEachBranchOnItsStrand) {
  const auto first = strand();
  const auto second = strand();
  asio::cancellation_signal stop;
  std::atomic<int> armed{0};
  std::atomic<int> on_home{0};
  std::atomic<bool> done{false};
  auto body = [&]() -> awaitable<void> {
    auto group = asio::experimental::make_parallel_group(branch_on(first, cancelled_on(first, &armed)),
                                                         branch_on(second, cancelled_on(second, &armed)));
    auto [order, e0, a, e1, b] = co_await group.async_wait(
        asio::experimental::wait_for_all(), asio::bind_cancellation_slot(stop.slot(), asio::use_awaitable));
    on_home = int(a) + int(b);
    done = true;
  };
  const auto caller = strand();
  asio::co_spawn(caller, body(), asio::detached);
  run([&]() -> awaitable<void> {
    auto both_armed = eventually([&] { return armed.load() == 2; });
    EXPECT_TRUE(co_await std::move(both_armed));
    asio::post(caller, [&] { stop.emit(asio::cancellation_type::terminal); });
    auto ended = eventually([&] { return done.load(); });
    EXPECT_TRUE(co_await std::move(ended));
  }());
  EXPECT_EQ(on_home.load(), 2);
}

// The shape of a console's pump: a reader that keeps re-arming its read on
// a strand of its own while bytes flow, and a writer on another strand that
// ends first. Many rounds, so that the writer's end meets the reader in the
// middle of re-arming; ThreadSanitizer reports any cancel that crosses.
awaitable<int> read_until_cancelled(asio::posix::stream_descriptor& stream) {
  char buffer[16];
  for (;;) {
    auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error) co_return error == asio::error::operation_aborted ? 1 : 0;
  }
}

awaitable<int> write_then_end(int fd) {
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(::write(fd, "x", 1), 1);
    co_await asio::post(asio::use_awaitable);
  }
  co_return 2;
}

TEST_F(BranchTest, ABusyReaderEndedFromAnotherStrandManyTimesInARow) {
  constexpr int kRounds = 200;
  int aborted = 0;
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const auto reader = strand();
    const auto writer = strand();
    auto [order, e0, read_end, e1, write_end] = run([&]() -> awaitable<Outcome<int, int>> {
      asio::posix::stream_descriptor stream(reader, fds[0]);
      auto group = asio::experimental::make_parallel_group(branch_on(reader, read_until_cancelled(stream)),
                                                           branch_on(writer, write_then_end(fds[1])));
      co_return co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    }());
    ::close(fds[1]);
    ASSERT_FALSE(e1);
    ASSERT_EQ(order[0], 1u);
    EXPECT_EQ(write_end, 2);
    // Cancelled between two reads, the reader throws at the next.
    if (e0 ? is_abort(e0) : read_end == 1) ++aborted;
  }
  EXPECT_EQ(aborted, kRounds) << "every reader ends by the writer's cancel";
}

}  // namespace
}  // namespace tarno::kernel
