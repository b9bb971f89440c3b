#include "tarno/kernel/notify.hpp"

#include "async_test.hpp"
#include "tarno/testing/co_assert.hpp"

#include <atomic>

namespace tarno::kernel {
namespace {

using namespace testing;

class NotifyTest : public AsyncTest {};

TEST_F(NotifyTest, NotifyAllWakesTheListenersOfThatMomentOnly) {
  run([]() -> awaitable<void> {
    Notify notify;
    auto before = notify.listen();
    notify.notify_all();
    auto after = notify.listen();
    EXPECT_TRUE((co_await with_timeout(1s, before.wait())).has_value());
    EXPECT_FALSE((co_await with_timeout(20ms, after.wait())).has_value()) << "registered after the notification";
  }());
}

TEST_F(NotifyTest, AWakeUpBetweenCheckAndWaitIsNotLost) {
  // The waiting side registers, checks, then waits; the other side sets the
  // flag and notifies at any moment in between.
  std::atomic<bool> flag{false};
  std::atomic<int> seen{0};
  Notify notify;
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    flag = false;
    spawn([](Notify& notify, std::atomic<bool>& flag, std::atomic<int>& seen) -> awaitable<void> {
      auto listener = notify.listen();
      if (!flag.load()) {
        auto r = co_await with_timeout(2s, listener.wait());
        EXPECT_TRUE(r.has_value()) << "wake-up lost";
      }
      ++seen;
    }(notify, flag, seen));
    spawn([](Notify& notify, std::atomic<bool>& flag) -> awaitable<void> {
      flag = true;
      notify.notify_all();
      co_return;
    }(notify, flag));
    ASSERT_TRUE(run(eventually([&] { return seen.load() == round + 1; }, 3s)));
  }
}

TEST_F(NotifyTest, NotifyOneWakesTheOldestAndKeepsOneWakeUpForLater) {
  run([]() -> awaitable<void> {
    Notify notify;
    auto first = notify.listen();
    auto second = notify.listen();
    notify.notify_one();
    EXPECT_TRUE((co_await with_timeout(1s, first.wait())).has_value());
    EXPECT_FALSE((co_await with_timeout(10ms, second.wait())).has_value());

    Notify lonely;
    lonely.notify_one();  // nobody listens yet: kept for the next listener
    lonely.notify_one();  // at most one is kept
    auto a = lonely.listen();
    auto b = lonely.listen();
    EXPECT_TRUE((co_await with_timeout(1s, a.wait())).has_value());
    EXPECT_FALSE((co_await with_timeout(10ms, b.wait())).has_value());
  }());
}

TEST_F(NotifyTest, AnUnusedNotifyOneIsHandedOn) {
  run([]() -> awaitable<void> {
    Notify notify;
    auto dropped = std::make_unique<Notify::Listener>(notify.listen());
    auto next = notify.listen();
    notify.notify_one();  // goes to `dropped`, which never waits for it
    dropped.reset();
    EXPECT_TRUE((co_await with_timeout(1s, next.wait())).has_value());
  }());
}

TEST_F(NotifyTest, ACancelledWaitEndsAndTheNotifyStaysUsable) {
  run([]() -> awaitable<void> {
    Notify notify;
    auto listener = notify.listen();
    EXPECT_FALSE((co_await with_timeout(5ms, listener.wait())).has_value());
    auto again = notify.listen();
    notify.notify_all();
    EXPECT_TRUE((co_await with_timeout(1s, again.wait())).has_value());
  }());
}

// The quiet wait says how it ended instead of throwing.
TEST_F(NotifyTest, AQuietWaitReturnsWhetherItWasNotified) {
  run([]() -> awaitable<void> {
    Notify notify;
    auto listener = notify.listen();
    auto lost = co_await with_timeout(5ms, listener.wait_quietly());
    CO_ASSERT_TRUE(lost.has_value());
    EXPECT_FALSE(*lost);
    auto again = notify.listen();
    notify.notify_all();
    EXPECT_EQ(co_await with_timeout(1s, again.wait_quietly()), true);
  }());
}

TEST_F(NotifyTest, DestroyingTheNotifyReleasesItsListeners) {
  run([]() -> awaitable<void> {
    auto notify = std::make_unique<Notify>();
    auto listener = notify->listen();
    notify.reset();
    EXPECT_TRUE((co_await with_timeout(1s, listener.wait())).has_value());
  }());
}

}  // namespace
}  // namespace tarno::kernel
