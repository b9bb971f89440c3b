#include "tarno/kernel/watch.hpp"

#include "async_test.hpp"

#include <atomic>
#include <string>

namespace tarno::kernel {
namespace {

using namespace testing;

class WatchTest : public AsyncTest {};

TEST_F(WatchTest, ReceiversSeeTheLatestValueOncePerChange) {
  run([]() -> awaitable<void> {
    Watch<std::string> cell("a");
    auto rx = cell.subscribe();
    EXPECT_FALSE(*rx.has_changed());
    cell.send("b");
    cell.send("c");
    EXPECT_TRUE((co_await with_timeout(1s, rx.changed())).has_value());
    EXPECT_EQ(rx.borrow_and_update(), "c");
    EXPECT_FALSE((co_await with_timeout(10ms, rx.changed())).has_value()) << "two sends are one change";
    EXPECT_EQ(cell.version(), 2u);
  }());
}

TEST_F(WatchTest, EveryReceiverHasItsOwnView) {
  run([]() -> awaitable<void> {
    Watch<int> cell(0);
    auto a = cell.subscribe();
    auto b = a;
    EXPECT_EQ(cell.receiver_count(), 2u);
    cell.send(1);
    EXPECT_TRUE((co_await a.changed()).has_value());
    EXPECT_TRUE(*b.has_changed()) << "a seeing the change does not mark it for b";
    b.mark_unchanged();
    EXPECT_FALSE(*b.has_changed());
    EXPECT_FALSE(cell.send_if_modified([](int&) { return false; }));
    EXPECT_FALSE(*a.has_changed());
    cell.send_modify([](int& v) { v += 41; });
    EXPECT_EQ(b.borrow(), 42);
  }());
}

TEST_F(WatchTest, AWaiterIsWokenByASendOnAnotherThread) {
  Watch<int> cell(0);
  auto rx = cell.subscribe();
  std::atomic<bool> woke{false};
  spawn([](WatchReceiver<int> rx, std::atomic<bool>& woke) -> awaitable<void> {
    auto reached = rx.wait_for([](int v) { return v >= 3; });
    auto r = co_await std::move(reached);
    EXPECT_EQ(r.value_or(-1), 3);
    woke = true;
  }(rx, woke));
  for (int v = 1; v <= 3; ++v) {
    run(sleep(1ms));
    cell.send(v);
  }
  EXPECT_TRUE(run(eventually([&] { return woke.load(); })));
}

TEST_F(WatchTest, ChangedFailsOnceTheSenderIsGoneAndNothingIsLeft) {
  run([]() -> awaitable<void> {
    auto cell = std::make_unique<Watch<int>>(0);
    auto rx = cell->subscribe();
    cell->send(5);
    cell.reset();
    EXPECT_TRUE((co_await rx.changed()).has_value()) << "the last value is still news";
    EXPECT_EQ(rx.borrow_and_update(), 5);
    EXPECT_FALSE((co_await rx.changed()).has_value());
  }());
}

TEST_F(WatchTest, ACancelledWaitLeavesTheChangeUnseen) {
  run([]() -> awaitable<void> {
    Watch<int> cell(0);
    auto rx = cell.subscribe();
    EXPECT_FALSE((co_await with_timeout(5ms, rx.changed())).has_value());
    cell.send(1);
    EXPECT_TRUE(*rx.has_changed());
  }());
}

}  // namespace
}  // namespace tarno::kernel
