#include "tarno/kernel/notify.hpp"

#include "async_test.hpp"
#include "tarno/testing/co_assert.hpp"

#include <atomic>
#include <memory>
#include <thread>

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

// A hook fires once, at the next notify_all or when the Notify goes; not at
// notify_one, and not once detached.
TEST_F(NotifyTest, AHookFiresOnceAtNotifyAllOrTheEndAndNeverOnceDetached) {
  struct Counting : Notify::Hook {
    Counting() : Hook(&count) {}
    static void count(Hook& h) { ++static_cast<Counting&>(h).fired; }
    int fired = 0;
  };
  auto notify = std::make_unique<Notify>();
  Counting a, b, c, d;
  notify->attach(a);
  notify->attach(b);
  notify->attach(c);
  c.detach();
  notify->notify_one();
  EXPECT_EQ(a.fired, 0);
  notify->notify_all();
  notify->notify_all();
  EXPECT_EQ(a.fired, 1);
  EXPECT_EQ(b.fired, 1);
  EXPECT_EQ(c.fired, 0);
  // A listener of a notify_one is still woken with a hook beside it.
  notify->attach(a);
  auto listener = notify->listen();
  notify->notify_one();
  EXPECT_EQ(a.fired, 1);
  EXPECT_EQ(run(with_timeout(1s, listener.wait_quietly())), true);
  notify->attach(d);
  notify.reset();
  EXPECT_EQ(a.fired, 2);
  EXPECT_EQ(d.fired, 1);
  d.detach();  // after the Notify has gone
}

// Hooks attached and detached on one thread while another notifies: each
// one fires at most once, and none after its detach() returned (the hook is
// gone then, so a late one would touch freed memory).
TEST_F(NotifyTest, HooksRaceNotifyAllFromAnotherThread) {
  struct Flagged : Notify::Hook {
    Flagged() : Hook(&mark) {}
    static void mark(Hook& h) { static_cast<Flagged&>(h).fired.fetch_add(1); }
    std::atomic<int> fired{0};
  };
  Notify notify;
  std::atomic<bool> done{false};
  std::thread notifier([&] {
    while (!done) notify.notify_all();
  });
  for (int i = 0; i < 20000; ++i) {
    auto hook = std::make_unique<Flagged>();
    notify.attach(*hook);
    if (i % 2) std::this_thread::yield();
    hook->detach();
    EXPECT_LE(hook->fired.load(), 1);
  }
  done = true;
  notifier.join();
  Flagged last;
  notify.attach(last);
  notify.notify_all();
  EXPECT_EQ(last.fired.load(), 1);
}

}  // namespace
}  // namespace tarno::kernel
