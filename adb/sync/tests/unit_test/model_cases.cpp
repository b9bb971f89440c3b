// TransferCancellation (one shared flag, every waiter woken) and the small
// derivations of RemoteFile.
#include "keldaron/sync/model.hpp"

#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <thread>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keldaron::sync::model {
namespace {

using namespace std::chrono_literals;

// Canceling through the copy must show in the original, and a second cancel() must be harmless. A
// newly made handle has a state of its own, and default TransferOptions start out not canceled.
TEST(TransferCancellationTest, CopiesShareOneFlagThatStaysSet) {
  TransferCancellation a;
  auto b = a;
  EXPECT_FALSE(a.is_canceled());
  EXPECT_TRUE(a.same_state(b));
  EXPECT_FALSE(a.same_state(TransferCancellation{}));
  b.cancel();
  b.cancel();
  EXPECT_TRUE(a.is_canceled());
  EXPECT_TRUE(b.is_canceled());
  EXPECT_FALSE(TransferOptions{}.cancellation.is_canceled());
}

TEST(TransferCancellationTest, ACanceledHandleCompletesAtOnceAndAnotherThreadWakesEveryWaiter) {
  tarno::kernel::Runtime runtime{tarno::kernel::Runtime::Options{.workers = 2}};
  TransferCancellation done;
  done.cancel();
  // with_timeout() gives an empty result when time runs out, so a value means the wait ended by
  // itself.
  EXPECT_TRUE(runtime.run_until(tarno::kernel::with_timeout(5s, done.cancelled())).has_value());

  TransferCancellation flag;
  constexpr int kWaiters = 8;
  std::atomic<int> woken{0};
  for (int i = 0; i < kWaiters; ++i) {
    // Each waiter gets its own strand, so the two workers can run them at the same time. The flag
    // and counter are parameters, not captures, because the lambda object is gone after this
    // statement while the coroutine still waits.
    boost::asio::co_spawn(
        boost::asio::make_strand(runtime.executor()),
        [](TransferCancellation flag, std::atomic<int>& woken) -> boost::asio::awaitable<void> {
          co_await flag.cancelled();
          woken.fetch_add(1);
        }(flag, woken),
        boost::asio::detached);
  }
  // An abandoned wait changes nothing.
  EXPECT_FALSE(runtime.run_until(tarno::kernel::with_timeout(10ms, flag.cancelled())).has_value());
  // Cancels through a copy, from a thread that is not one of the runtime's workers.
  std::thread canceler([flag] { flag.cancel(); });
  canceler.join();
  // Joining the thread proves only that cancel() returned; the waiters resume later on the
  // workers, so the count is polled for up to 10 seconds.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (woken.load() < kWaiters && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_TRUE(flag.is_canceled());
}

// The quiet wait says how it ended: true at the cancel (at once when it
// came before), false when the wait is abandoned, as a race lost to a read
// abandons it, without an exception.
TEST(TransferCancellationTest, AQuietWaitIsTrueAtTheCancelAndFalseWhenAbandoned) {
  tarno::kernel::Runtime runtime{tarno::kernel::Runtime::Options{.workers = 2}};
  TransferCancellation flag;
  auto lost = runtime.run_until(tarno::kernel::with_timeout(10ms, flag.cancelled_quietly()));
  // Unlike cancelled() above, the quiet wait ends with a value even when the timeout abandons it,
  // so the result is present and holds false.
  ASSERT_TRUE(lost.has_value());
  EXPECT_FALSE(*lost);
  EXPECT_FALSE(flag.is_canceled());

  std::thread canceler([flag] {
    // The delay lets the wait below begin first; should the cancel win after all, the wait is
    // still true at once.
    std::this_thread::sleep_for(20ms);
    flag.cancel();
  });
  auto woken = runtime.run_until(tarno::kernel::with_timeout(10s, flag.cancelled_quietly()));
  canceler.join();
  // Comparing with true fails both for an empty result and for one holding false.
  EXPECT_EQ(woken, true);
  EXPECT_EQ(runtime.run_until(tarno::kernel::with_timeout(1s, flag.cancelled_quietly())), true);
}

TEST(RemoteFileTest, KindsComeFromTheTypeBitsAndModifiedOnlyFromTheEpochOn) {
  // The modes are octal, with the file type in the bits above the permissions. Regular files,
  // directories and symlinks have kinds of their own; a character device (020666), a socket
  // (0140777) and a mode without type bits are Other.
  struct Case {
    std::uint32_t mode;
    RemoteFileKind kind;
  } cases[] = {{0100644, RemoteFileKind::File}, {040755, RemoteFileKind::Directory}, {0120777, RemoteFileKind::Symlink},
               {0, RemoteFileKind::Other},      {020666, RemoteFileKind::Other},     {0140777, RemoteFileKind::Other}};
  for (const auto& c : cases) EXPECT_EQ(kind_of_mode(c.mode), c.kind) << std::oct << c.mode;

  RemoteFile f;
  EXPECT_EQ(modified(f), std::nullopt);
  f.modified = SystemTime(std::chrono::seconds(1700000000));
  EXPECT_EQ(modified(f), 1700000000u);
  // A time before the epoch has no unsigned count of seconds, so it must give no value, just like
  // an unset time, and not a wrapped number.
  f.modified = SystemTime(std::chrono::seconds(-5));
  EXPECT_EQ(modified(f), std::nullopt);
}

}  // namespace
}  // namespace keldaron::sync::model
