/*
 * Checks how tasks in a scope end and how their exits are collected. Small coroutines stand for
 * the possible endings: one that waits for an hour, one that only sets a flag, one that throws and
 * one that counts itself after a delay. The tests spawn them, stop or destroy the scope, and read
 * the outcomes from next_exit, which gives nullopt once no task is left to report. The last test
 * calls run_supervised directly to settle which outcome counts when two meet.
 */
#include "tarno/kernel/task_scope.hpp"

#include "async_test.hpp"

#include <atomic>
#include <map>
#include <stdexcept>

namespace tarno::kernel {
namespace {

using namespace testing;

class TaskScopeTest : public AsyncTest {};

// An hour is far longer than a test lasts, so this ends only by cancellation.
awaitable<void> forever() { co_await sleep(1h); }

awaitable<void> mark(std::atomic<bool>& ran) {
  ran = true;
  co_return;
}

awaitable<void> fail_soon() {
  co_await sleep(1ms);
  throw std::runtime_error("task failed");
}

awaitable<void> finish_after(std::chrono::milliseconds delay, std::atomic<int>& finished) {
  co_await sleep(delay);
  ++finished;
}

TEST_F(TaskScopeTest, NextExitOnAnEmptyScopeReturnsNothingAtOnce) {
  run([](Runtime& rt) -> awaitable<void> {
    TaskScope scope(rt.executor());
    EXPECT_TRUE(scope.empty());
    // The outer value says that the wait did not time out, the inner nullopt that there was no
    // task to report.
    auto exit = co_await with_timeout(1s, scope.next_exit());
    EXPECT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, std::nullopt);
  }(runtime));
}

TEST_F(TaskScopeTest, ATaskSpawnedIntoAStoppedScopeIsCancelledWithoutRunning) {
  run([](Runtime& rt) -> awaitable<void> {
    TaskScope scope(rt.executor());
    scope.stop();
    std::atomic<bool> ran{false};
    scope.spawn(mark(ran));
    EXPECT_EQ(co_await scope.next_exit(), TaskExit::Cancelled);
    EXPECT_FALSE(ran.load()) << "the body must never start";
    EXPECT_EQ(co_await scope.next_exit(), std::nullopt);
  }(runtime));
}

TEST_F(TaskScopeTest, AFailingTaskDoesNotDisturbTheOthers) {
  run([](Runtime& rt) -> awaitable<void> {
    TaskScope scope(rt.executor());
    std::atomic<int> finished{0};
    scope.spawn(finish_after(5ms, finished));
    scope.spawn(fail_soon());
    scope.spawn(finish_after(10ms, finished));
    // The loop below counts exits by kind and stops at nullopt, so the order in which the tasks
    // end does not matter.
    std::map<TaskExit, int> exits;
    while (auto exit = co_await scope.next_exit()) ++exits[*exit];
    EXPECT_EQ(exits[TaskExit::Failed], 1);
    EXPECT_EQ(exits[TaskExit::Completed], 2);
    EXPECT_EQ(finished.load(), 2);
    EXPECT_TRUE(scope.empty());
  }(runtime));
}

TEST_F(TaskScopeTest, StopThenDrainGivesOneExitPerTaskThenNothing) {
  run([](Runtime& rt) -> awaitable<void> {
    TaskScope scope(rt.executor());
    std::atomic<bool> ran{false};
    scope.spawn(forever());
    scope.spawn(forever());
    scope.spawn(mark(ran));
    // Stopping before the marking task has run could cancel it too, and the expected count of one
    // Completed would not hold.
    auto started = eventually([&] { return ran.load(); });
    EXPECT_TRUE(co_await std::move(started));
    scope.stop();
    std::map<TaskExit, int> exits;
    for (int i = 0; i < 3; ++i) {
      auto exit = co_await with_timeout(2s, scope.next_exit());
      // There are two layers to look through, the timeout and the optional exit; both must hold a
      // value before the double dereference.
      EXPECT_TRUE(exit && *exit);
      if (exit && *exit) ++exits[**exit];
    }
    EXPECT_EQ(exits[TaskExit::Cancelled], 2);
    EXPECT_EQ(exits[TaskExit::Completed], 1);
    EXPECT_EQ(co_await scope.next_exit(), std::nullopt);
  }(runtime));
}

TEST_F(TaskScopeTest, TheScopeTokenIsItsOwn) {
  TaskScope scope(runtime.executor());
  // Cancelling an unrelated token must leave the scope's token alone; only stop() fires it.
  CancellationToken other;
  other.cancel();
  EXPECT_FALSE(scope.token().is_cancelled());
  scope.stop();
  EXPECT_TRUE(scope.token().is_cancelled());
}

TEST_F(TaskScopeTest, DroppingTheScopeCancelsItsTasks) {
  // The counters are declared outside the block because the tasks may still touch them after the
  // scope is gone.
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  {
    TaskScope scope(runtime.executor());
    for (int i = 0; i < 3; ++i) {
      scope.spawn([](std::atomic<int>& started, std::atomic<int>& ended) -> awaitable<void> {
        ++started;
        // The catch proves that the suspended body was unwound by the cancellation, and rethrowing
        // lets the task still end by it.
        try {
          co_await sleep(1h);
        } catch (...) {
          ++ended;
          throw;
        }
      }(started, ended));
    }
    // A task dropped before its first step never runs its body at all.
    EXPECT_TRUE(run(eventually([&] { return started.load() == 3; })));
  }
  // The count is polled, so the test does not depend on the bodies having ended when the
  // destructor returns.
  EXPECT_TRUE(run(eventually([&] { return ended.load() == 3; })));
}

TEST_F(TaskScopeTest, ABodyThatFinishesAsTheTokenFiresCountsAsCompleted) {
  // run_supervised looks at the body first: a body that ends in the same step
  // as the cancellation (here: it ignores the cancellation and ends anyway)
  // has completed.
  run([]() -> awaitable<void> {
    CancellationToken token;
    // The token comes in by value, yet cancelling this copy must reach the caller's token, or the
    // second call below would wait for an hour.
    auto stubborn = [](CancellationToken token) -> awaitable<void> {
      token.cancel();
      co_return;
    };
    EXPECT_EQ(co_await run_supervised(token, stubborn(token)), TaskExit::Completed);
    EXPECT_EQ(co_await run_supervised(token, forever()), TaskExit::Cancelled);
  }());
}

}  // namespace
}  // namespace tarno::kernel
