#include "tarno/kernel/runtime.hpp"

#include "tarno/kernel/notify.hpp"
#include "tarno/kernel/semaphore.hpp"

#include "async_test.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <signal.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace tarno::kernel {
namespace {

using namespace testing;

class RuntimeTest : public AsyncTest {};

TEST_F(RuntimeTest, RunUntilReturnsTheValueOrRethrows) {
  EXPECT_EQ(runtime.run_until([]() -> awaitable<int> { co_return 7; }()), 7);
  EXPECT_THROW(runtime.run_until([]() -> awaitable<void> {
                 co_await sleep(1ms);
                 throw std::logic_error("from the task");
               }()),
               std::logic_error);
  EXPECT_EQ(runtime.worker_count(), 4u);
}

TEST_F(RuntimeTest, BlockingJobsRunOffTheWorkersAndResumeTheCallerOnItsExecutor) {
  run([](Runtime& rt) -> awaitable<void> {
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    auto ex = co_await boost::asio::this_coro::executor;
    const Strand* strand = ex.target<Strand>();
    EXPECT_NE(strand, nullptr) << "run_until runs its task on a strand";
    auto on_worker = [&rt] { return rt.context().get_executor().running_in_this_thread(); };
    for (int i = 0; i < 20; ++i) {
      auto job = spawn_blocking([on_worker] { return on_worker(); });
      auto r = co_await std::move(job);
      EXPECT_FALSE(r.value_or(true)) << "a blocking job ran on a worker thread";
      if (strand) {
        EXPECT_TRUE(strand->running_in_this_thread()) << "resumed off the caller's strand";
      }
    }
  }(runtime));
}

TEST_F(RuntimeTest, AnExceptionInABlockingJobBecomesAnError) {
  run([]() -> awaitable<void> {
    auto failing = spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    auto r = co_await std::move(failing);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().message, "the blocking job failed: disk on fire");
    }
    auto nothing = spawn_blocking([] {});
    auto v = co_await std::move(nothing);
    EXPECT_TRUE(v.has_value());
  }());
}

TEST_F(RuntimeTest, AStartedBlockingJobRunsToItsEndWhenTheCallerGivesUp) {
  std::atomic<bool> started{false}, finished{false};
  run([](std::atomic<bool>& started, std::atomic<bool>& finished) -> awaitable<void> {
    auto job = spawn_blocking([&started, &finished] {
      started = true;
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    auto r = co_await with_timeout(10ms, std::move(job));
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(started.load());
    EXPECT_FALSE(finished.load()) << "the caller stops waiting at once";
  }(started, finished));
  EXPECT_TRUE(run(eventually([&] { return finished.load(); })));
}

TEST_F(RuntimeTest, EveryRuntimeThreadKeepsTheChildSignalBlocked) {
  auto blocked = [] {
    sigset_t set;
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
    return sigismember(&set, SIGCHLD) == 1;
  };
  EXPECT_TRUE(blocked()) << "the thread that made the runtime";
  run([](auto blocked) -> awaitable<void> {
    EXPECT_TRUE(blocked()) << "a worker";
    auto job = spawn_blocking(blocked);
    auto r = co_await std::move(job);
    EXPECT_TRUE(r.value_or(false)) << "a blocking thread";
  }(blocked));
}

TEST(RuntimeShutdown, BlockingJobsOfAStoppedContextFail) {
  // A plain io_context whose blocking pool is shut down with it: a job
  // queued behind a busy thread fails instead of running.
  std::atomic<int> outcome{0};  // 1: value, 2: error
  {
    Runtime rt(Runtime::Options{.workers = 1, .max_blocking_threads = 1});
    std::atomic<bool> busy{false};
    boost::asio::co_spawn(
        rt.executor(),
        [](std::atomic<bool>& busy) -> awaitable<void> {
          auto job = spawn_blocking([&busy] {
            busy = true;
            std::this_thread::sleep_for(100ms);
          });
          co_await std::move(job);
        }(busy),
        boost::asio::detached);
    while (!busy) std::this_thread::sleep_for(1ms);
    boost::asio::co_spawn(
        rt.executor(),
        [](std::atomic<int>& outcome) -> awaitable<void> {
          auto job = spawn_blocking([] { return 1; });
          auto r = co_await std::move(job);
          outcome = r ? 1 : 2;
        }(outcome),
        boost::asio::detached);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(outcome.load(), 1) << "a queued job must not run once the runtime is gone";
}

TEST(RuntimeShutdown, TasksStillWaitingAreDestroyedWithTheRuntime) {
  // Without the runtime taking them down, a task parked on a primitive keeps
  // itself alive through it and leaks (the leak checker would say so).
  struct Flag {
    std::atomic<bool>* set;
    ~Flag() { *set = true; }
  };
  std::atomic<bool> destroyed{false};
  Notify never;
  Semaphore empty(0);
  {
    Runtime rt(Runtime::Options{.workers = 2});
    for (int i = 0; i < 2; ++i) {
      boost::asio::co_spawn(
          rt.executor(),
          [](Notify& never, Semaphore& empty, std::atomic<bool>& destroyed, int i) -> awaitable<void> {
            Flag flag{&destroyed};
            if (i == 0) {
              co_await never.notified();
            } else {
              auto permit = co_await empty.acquire();
            }
          }(never, empty, destroyed, i),
          boost::asio::detached);
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(destroyed.load());
  // The primitives outlive the runtime and stay usable.
  never.notify_all();
  empty.add_permits(1);
  EXPECT_TRUE(empty.try_acquire());
}

}  // namespace
}  // namespace tarno::kernel
