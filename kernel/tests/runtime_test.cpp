#include "tarno/kernel/runtime.hpp"

#include "tarno/kernel/notify.hpp"
#include "tarno/kernel/semaphore.hpp"
#include "tarno/kernel/worker_home.hpp"

#include "async_test.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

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
    auto on_worker = [&rt] { return rt.running_in_this_thread(); };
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

TEST_F(RuntimeTest, AStrandSerialisesItsTasksWhereverTheyAreResumed) {
  // The tasks share one strand but are resumed by blocking jobs, by timers
  // of every worker and by work handed to the whole pool.
  auto strand = boost::asio::make_strand(runtime.executor());
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  int count = 0;  // guarded by the strand alone
  auto task = [](auto& inside, auto& overlaps, int& count, boost::asio::any_io_executor pool,
                 int id) -> awaitable<void> {
    auto enter = [&] {
      if (inside.exchange(true)) ++overlaps;
    };
    auto leave = [&] { inside = false; };
    for (int i = 0; i < 40; ++i) {
      enter();
      ++count;
      leave();
      if (i % 3 == 0) {
        auto job = spawn_blocking([] {});
        co_await std::move(job);
      } else if (i % 3 == 1) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::microseconds(50 * id));
        co_await timer.async_wait(boost::asio::use_awaitable);
      } else {
        co_await boost::asio::post(pool, boost::asio::use_awaitable);
      }
    }
  };
  std::vector<std::future<void>> done;
  for (int id = 0; id < 8; ++id)
    done.push_back(
        boost::asio::co_spawn(strand, task(inside, overlaps, count, runtime.executor(), id), boost::asio::use_future));
  for (auto& d : done) d.get();
  EXPECT_EQ(overlaps.load(), 0) << "two handlers of one strand ran at once";
  EXPECT_EQ(count, 8 * 40);
}

TEST_F(RuntimeTest, StrandsMadeFromTheExecutorRunOnMoreThanOneWorker) {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 16; ++i) {
    auto strand = boost::asio::make_strand(runtime.executor());
    done.push_back(boost::asio::co_spawn(
        strand,
        [](std::mutex& mutex, std::set<std::thread::id>& threads) -> awaitable<void> {
          // Long enough that each task is still under way when the next starts.
          co_await sleep(20ms);
          std::lock_guard lk(mutex);
          threads.insert(std::this_thread::get_id());
        }(mutex, threads),
        boost::asio::use_future));
  }
  for (auto& d : done) d.get();
  EXPECT_GT(threads.size(), 1u) << "the whole runtime's work went to one worker";
}

// Completes the caller's wait from a thread of its own, by way of `home`.
awaitable<void> complete_from_thread(WorkerHome home, boost::asio::any_io_executor executor) {
  std::thread completer;
  auto start = [&](auto handler) {
    completer = std::thread([home, executor, h = std::move(handler)]() mutable {
      resume_at_home(home, executor, boost::asio::any_completion_handler<void()>(std::move(h)));
    });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(start,
                                                                                      boost::asio::use_awaitable);
  completer.join();
}

TEST_F(RuntimeTest, ACompletionFromAThreadOfItsOwnResumesOnTheWorkerTheWaitBeganOn) {
  auto strand = boost::asio::make_strand(runtime.executor());
  auto done = boost::asio::co_spawn(
      strand,
      [](boost::asio::strand<boost::asio::any_io_executor> strand) -> awaitable<void> {
        // Posted to the pool from outside, most of these would land on
        // another of the four workers.
        for (int i = 0; i < 32; ++i) {
          const WorkerHome home = current_worker_home();
          EXPECT_TRUE(home);
          auto completing = complete_from_thread(home, strand);
          co_await std::move(completing);
          EXPECT_EQ(current_worker_home().context, home.context) << "resumed on another worker";
          EXPECT_TRUE(strand.running_in_this_thread()) << "resumed off the waiter's strand";
        }
        // With no worker to go back to, the executor alone decides.
        auto completing = complete_from_thread(WorkerHome{}, strand);
        co_await std::move(completing);
        EXPECT_TRUE(strand.running_in_this_thread());
      }(strand),
      boost::asio::use_future);
  done.get();
  EXPECT_FALSE(current_worker_home()) << "the test's own thread is no worker";
}

TEST_F(RuntimeTest, ManyCallersOfAFewBlockingThreadsEachGetTheirOwnResult) {
  Runtime rt(Runtime::Options{.workers = 3, .max_blocking_threads = 2});
  std::atomic<int> wrong{0};
  std::vector<std::future<void>> done;
  for (int caller = 0; caller < 24; ++caller) {
    done.push_back(boost::asio::co_spawn(
        boost::asio::make_strand(rt.executor()),
        [](std::atomic<int>& wrong, int caller) -> awaitable<void> {
          for (int i = 0; i < 30; ++i) {
            auto job = spawn_blocking([caller, i] { return caller * 1000 + i; });
            auto r = co_await std::move(job);
            if (!r || *r != caller * 1000 + i) ++wrong;
          }
        }(wrong, caller),
        boost::asio::use_future));
  }
  for (auto& d : done) d.get();
  EXPECT_EQ(wrong.load(), 0);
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

// A task body's lifetime: counted when it starts and when its frame goes.
// A task whose body never ran has nothing to count, so the shut-down tests
// wait until every body has started, however loaded the machine is.
struct Flag {
  std::atomic<int>* started;
  std::atomic<int>* count;
  Flag(std::atomic<int>* s, std::atomic<int>* c) : started(s), count(c) { ++*started; }
  ~Flag() { ++*count; }
};

bool all_started(const std::atomic<int>& started, int n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (started.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(RuntimeShutdown, AWaitingTaskMayOwnIOObjectsOfOtherWorkers) {
  // Each frame owns timers placed on every worker's context and is destroyed
  // by whichever context it waits on; none of them may be gone by then.
  std::atomic<int> started{0}, destroyed{0};
  Notify never;
  {
    Runtime rt(Runtime::Options{.workers = 4});
    for (int i = 0; i < 8; ++i) {
      boost::asio::co_spawn(
          boost::asio::make_strand(rt.executor()),
          [](Runtime& rt, Notify& never, std::atomic<int>& started, std::atomic<int>& destroyed,
             int i) -> awaitable<void> {
            Flag flag{&started, &destroyed};
            std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
            for (int t = 0; t < 8; ++t) timers.push_back(std::make_unique<boost::asio::steady_timer>(rt.executor()));
            if (i % 2 == 0) {
              co_await never.notified();
            } else {
              timers.front()->expires_after(std::chrono::hours(1));
              co_await timers.front()->async_wait(boost::asio::use_awaitable);
            }
          }(rt, never, started, destroyed, i),
          boost::asio::detached);
    }
    ASSERT_TRUE(all_started(started, 8));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(destroyed.load(), 8);
}

TEST(RuntimeShutdown, TasksWokenByTheShutDownOfOthersAreDestroyedToo) {
  // Destroying the holder of the one permit hands it to the next waiter,
  // whose frame goes next, and so on down the queue: each of them is woken
  // while the runtime goes down and queued on whichever worker is next, which
  // may have gone down already. That depends on placement, so a few runtimes
  // are taken down in turn.
  for (int round = 0; round < 8; ++round) {
    std::atomic<int> started{0}, destroyed{0};
    Notify never;
    Semaphore one(1);
    {
      Runtime rt(Runtime::Options{.workers = 4});
      auto task = [](Runtime& rt, Notify& never, Semaphore& one, std::atomic<int>& started, std::atomic<int>& destroyed,
                     bool holder) -> awaitable<void> {
        Flag flag{&started, &destroyed};
        std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
        for (int t = 0; t < 4; ++t) timers.push_back(std::make_unique<boost::asio::steady_timer>(rt.executor()));
        auto permit = co_await one.acquire();
        if (holder) co_await never.notified();
      };
      boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), task(rt, never, one, started, destroyed, true),
                            boost::asio::detached);
      ASSERT_TRUE(all_started(started, 1));
      std::this_thread::sleep_for(5ms);
      for (int i = 0; i < 8; ++i)
        boost::asio::co_spawn(rt.executor(), task(rt, never, one, started, destroyed, false), boost::asio::detached);
      ASSERT_TRUE(all_started(started, 9));
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(destroyed.load(), 9);
    EXPECT_TRUE(one.try_acquire()) << "the permit came back";
  }
}

}  // namespace
}  // namespace tarno::kernel
