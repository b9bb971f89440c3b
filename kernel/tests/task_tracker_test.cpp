/*
 * Checks that waiting on a tracker ends when two conditions hold together: it has been closed and
 * no task is left in it. Closing does not stop new tasks from being spawned, and a task that
 * throws counts as ended.
 */
#include "tarno/kernel/task_tracker.hpp"

#include "async_test.hpp"

#include <atomic>
#include <stdexcept>

namespace tarno::kernel {
namespace {

using namespace testing;

class TaskTrackerTest : public AsyncTest {};

awaitable<void> work(std::chrono::milliseconds delay, std::atomic<int>& done) {
  co_await sleep(delay);
  ++done;
}

awaitable<void> broken() {
  co_await sleep(1ms);
  throw std::runtime_error("tracked task broke");
}

TEST_F(TaskTrackerTest, WaitReturnsOnceClosedAndEveryTaskHasEnded) {
  run([](Runtime& rt) -> awaitable<void> {
    TaskTracker tracker(rt.executor());
    std::atomic<int> done{0};
    tracker.spawn(work(5ms, done));
    tracker.spawn(broken());
    tracker.spawn(work(10ms, done));
    // The tasks need about 10 ms, so after 30 ms only the missing close() still holds the wait
    // back.
    EXPECT_FALSE((co_await with_timeout(30ms, tracker.wait())).has_value()) << "not closed yet";
    tracker.close();
    tracker.spawn(work(5ms, done));  // spawned after close: waited for too
    EXPECT_TRUE((co_await with_timeout(2s, tracker.wait())).has_value());
    // Two tasks from before the close and one from after it; the broken one adds nothing.
    EXPECT_EQ(done.load(), 3);
    EXPECT_TRUE(tracker.empty());
  }(runtime));
}

TEST_F(TaskTrackerTest, AClosedEmptyTrackerIsDoneAtOnce) {
  run([](Runtime& rt) -> awaitable<void> {
    TaskTracker tracker(rt.executor());
    tracker.close();
    EXPECT_TRUE((co_await with_timeout(1s, tracker.wait())).has_value());
    // Reopening takes the close back, so even an empty tracker keeps its waiter.
    tracker.reopen();
    EXPECT_FALSE((co_await with_timeout(5ms, tracker.wait())).has_value());
  }(runtime));
}

}  // namespace
}  // namespace tarno::kernel
