// The kernel's races (a time limit, a supervised run, a branch of a group)
// called on the runtime's bare pool executor, which hands each handler to
// whichever worker it is on: the loser must hear its cancel on the executor
// it runs on, never beside its own resumption on another worker. Asio's
// `||` and `&&` are not made so, and must refuse that executor.
#include "../src/io_pool.hpp"

#include "async_test.hpp"
#include "tarno/kernel/awaitable_operators.hpp"
#include "tarno/kernel/branch.hpp"
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/notify.hpp"
#include "tarno/kernel/task_scope.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tarno::kernel {
namespace {

namespace asio = boost::asio;
using namespace testing;

// One round's cancel and the operation's resumption.
struct Meeting {
  std::atomic<bool> in_handler{false};
  std::atomic<bool> resumed{false};
  std::atomic<bool> resumed_inside{false};
  std::atomic<bool> handled{false};
  std::atomic<bool> left{false};
};

asio::io_context* another_worker() {
  const auto& me = detail::this_worker();
  if (!me.pool) return nullptr;
  for (auto* context : me.pool->contexts)
    if (context != me.context) return context;
  return nullptr;
}

// Waits for its cancellation. The slot handler, run by the race that cancels
// it, completes the operation from another worker as an I/O completion
// would, and then waits a little for a resumption that must not come while
// it runs. It keeps its state on its own stack: a resumption meanwhile would
// free the handler's object under it.
awaitable<void> completed_elsewhere(Meeting* meeting) {
  using Handler = asio::any_completion_handler<void()>;
  auto initiate = [meeting](auto raw) {
    auto slot = asio::get_associated_cancellation_slot(raw);
    auto held = std::make_shared<std::optional<Handler>>();
    held->emplace(std::move(raw));
    slot.assign([meeting, held](asio::cancellation_type) {
      Meeting* m = meeting;
      auto h = held;
      if (!*h || m->handled.exchange(true)) return;
      m->in_handler = true;
      auto complete = [h] {
        auto ex = asio::get_associated_executor(**h);
        asio::dispatch(ex, [h]() mutable {
          Handler handler(std::move(**h));
          h->reset();
          std::move(handler)();
        });
      };
      if (asio::io_context* elsewhere = another_worker()) {
        asio::post(*elsewhere, std::move(complete));
      } else {
        ADD_FAILURE() << "the cancel did not run on a worker";
        std::thread(std::move(complete)).detach();
      }
      const auto until = std::chrono::steady_clock::now() + 20ms;
      while (!m->resumed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      m->in_handler = false;
      m->left = true;
    });
  };
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
  co_await std::move(waiting);
  meeting->resumed_inside = meeting->in_handler.load();
  meeting->resumed = true;
}

awaitable<void> cancel_after(CancellationToken token, std::chrono::milliseconds delay) {
  co_await sleep(delay);
  token.cancel();
}

struct Racer {
  std::string name;
  // Races the operation against a cancel that comes 1 ms later.
  std::function<awaitable<void>(awaitable<void>)> race;
};

class PoolRaces : public AsyncTest {
 protected:
  // Runs `body` on the bare pool executor, not on a strand.
  void on_the_pool(awaitable<void> body) {
    run(asio::co_spawn(runtime.executor(), std::move(body), asio::use_awaitable));
  }
};

TEST_F(PoolRaces, TheLoserNeverResumesWhileItsCancelRuns) {
  const Racer racers[] = {
      {"with_timeout", [](awaitable<void> op) -> awaitable<void> { (void)co_await with_timeout(1ms, std::move(op)); }},
      {"run_supervised",
       [](awaitable<void> op) -> awaitable<void> {
         CancellationToken token;
         auto ex = co_await asio::this_coro::executor;
         asio::co_spawn(ex, cancel_after(token, 1ms), asio::detached);
         (void)co_await run_supervised(token, std::move(op));
       }},
      {"branch_on",
       [](awaitable<void> op) -> awaitable<void> {
         auto ex = co_await asio::this_coro::executor;
         auto group = asio::experimental::make_parallel_group(branch_on(ex, std::move(op)), branch_on(ex, sleep(1ms)));
         auto either = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
         (void)co_await std::move(either);
       }},
  };
  constexpr int kRounds = 10;
  for (const auto& racer : racers) {
    std::deque<Meeting> meetings;
    on_the_pool([&]() -> awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        Meeting& m = meetings.emplace_back();
        auto raced = racer.race(completed_elsewhere(&m));
        co_await std::move(raced);
      }
    }());
    int inside = 0;
    for (auto& m : meetings) {
      while (m.handled && !m.left) std::this_thread::yield();
      EXPECT_TRUE(m.handled) << racer.name << ": the race never cancelled the operation";
      inside += m.resumed_inside;
    }
    EXPECT_EQ(inside, 0) << racer.name << ": the operation resumed on another worker while its cancel still ran, in "
                         << inside << " of " << kRounds << " rounds";
  }
}

// A wake that lands at the deadline, from a task on another worker, many
// times over: ThreadSanitizer sees any cancel that meets the wake's
// resumption unordered.
TEST_F(PoolRaces, AWakeAtTheDeadlineOnThePool) {
  constexpr int kRounds = 400;
  auto woken = std::make_shared<std::atomic<int>>(0);
  on_the_pool([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kRounds; ++i) {
      auto notify = std::make_shared<Notify>();
      auto listener = notify->listen();
      auto wake = [](std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<int>> count) -> awaitable<void> {
        co_await sleep(1ms);
        n->notify_all();
        ++*count;
      };
      asio::co_spawn(asio::make_strand(ex), wake(notify, woken), asio::detached);
      auto waited = with_timeout(1ms, listener.wait());
      (void)co_await std::move(waited);
    }
  }());
  while (woken->load() != kRounds) std::this_thread::yield();
}

// Supervised runs started by callers eight at a time, each body woken from
// another worker just after the call (and, in the second shape, its token
// cancelled from a third worker at the same moment). On the bare pool both
// branches' starts were queued on a strand the caller was not in: the body
// could end there and cancel the token's branch before its start ran, and
// that branch, and the run, then never completed. Each round must return.
class SupervisedEarlyWake : public ::testing::Test {
 protected:
  struct Round {
    std::mutex mutex;
    std::condition_variable returned;
    int left = 0;
    int exits[3] = {};  // by TaskExit
  };

  // On one of the other workers, at `at`.
  static void at_another_worker(int pick, std::chrono::steady_clock::time_point at, std::function<void()> fn) {
    const auto& me = detail::this_worker();
    std::vector<asio::io_context*> others;
    for (auto* context : me.pool->contexts)
      if (context != me.context) others.push_back(context);
    asio::post(*others[static_cast<std::size_t>(pick) % others.size()], [at, fn = std::move(fn)] {
      while (std::chrono::steady_clock::now() < at) {
      }
      fn();
    });
  }

  static awaitable<void> caller(std::shared_ptr<Round> round, bool cancel_too, std::chrono::nanoseconds delay,
                                int pick) {
    auto notify = std::make_shared<Notify>();
    auto body = [](Notify::Listener listener) -> awaitable<void> { co_await listener.wait(); };
    auto woken = body(notify->listen());
    CancellationToken token;
    const auto at = std::chrono::steady_clock::now() + delay;
    at_another_worker(pick, at, [notify] { notify->notify_all(); });
    if (cancel_too) at_another_worker(pick + 1, at, [token] { token.cancel(); });
    const TaskExit exit = co_await run_supervised(token, std::move(woken));
    std::lock_guard lock(round->mutex);
    ++round->exits[static_cast<int>(exit)];
    if (--round->left == 0) round->returned.notify_all();
  }

  Runtime runtime{Runtime::Options{.workers = 6}};
};

TEST_F(SupervisedEarlyWake, EveryRoundReturnsOnEveryExecutor) {
  struct Shape {
    const char* name;
    bool cancel_too;
    std::chrono::microseconds most;  // of the delay after the call
  };
  const Shape shapes[] = {{"woken", false, 40us}, {"woken and cancelled", true, 2000us}};
  struct Where {
    const char* name;
    std::function<asio::any_io_executor()> executor;
  };
  const Where wheres[] = {
      {"the bare pool", [&] { return runtime.executor(); }},
      {"a strand", [&] { return asio::any_io_executor(asio::make_strand(runtime.executor())); }},
      {"a worker's own context", [&] { return asio::any_io_executor(runtime.context().get_executor()); }},
  };
  constexpr int kRounds = 200;
  constexpr int kCallers = 8;
  // Far beyond a round's few milliseconds, also on a loaded machine: a run
  // that never returns is what this looks for.
  constexpr auto kBound = 30s;
  for (const auto& where : wheres) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(shape.name) + " on " + where.name);
      std::minstd_rand random(7);
      std::uniform_int_distribution<std::chrono::nanoseconds::rep> delay(0,
                                                                         std::chrono::nanoseconds(shape.most).count());
      int completed = 0;
      for (int r = 0; r < kRounds; ++r) {
        auto round = std::make_shared<Round>();
        round->left = kCallers;
        for (int c = 0; c < kCallers; ++c)
          asio::co_spawn(where.executor(),
                         caller(round, shape.cancel_too, std::chrono::nanoseconds(delay(random)), r + c),
                         asio::detached);
        std::unique_lock lock(round->mutex);
        if (!round->returned.wait_for(lock, kBound, [&] { return round->left == 0; })) {
          ADD_FAILURE() << round->left << " of " << kCallers << " supervised runs never returned in round " << r;
          return;
        }
        ASSERT_EQ(round->exits[static_cast<int>(TaskExit::Failed)], 0) << "round " << r;
        if (!shape.cancel_too) {
          ASSERT_EQ(round->exits[static_cast<int>(TaskExit::Completed)], kCallers) << "round " << r;
        }
        completed += round->exits[static_cast<int>(TaskExit::Completed)];
      }
      // Both ends happen when the two come together; neither side wins always.
      if (shape.cancel_too) {
        EXPECT_GT(completed, 0);
      }
    }
  }
}

// Asio's operators stay on serialising executors: on a strand they run,
// on the bare pool a debug build stops.
TEST_F(PoolRaces, AsiosOperatorsRunOnAStrand) {
  using namespace awaitable_operators;
  run(asio::co_spawn(
      asio::make_strand(runtime.executor()),
      []() -> awaitable<void> {
        auto either = co_await (sleep(1h) || sleep(1ms));
        EXPECT_EQ(either.index(), 1u);
        co_await (sleep(1ms) && sleep(1ms));
      }(),
      asio::use_awaitable));
}

TEST(PoolRacesDeathTest, AsiosOperatorsOnThePoolStopADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is a debug build's";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool either : {true, false}) {
    EXPECT_DEATH(
        {
          using namespace awaitable_operators;
          Runtime runtime{Runtime::Options{.workers = 2}};
          auto body = [](bool either) -> awaitable<void> {
            if (either)
              (void)co_await (sleep(1ms) || sleep(1ms));
            else
              co_await (sleep(1ms) && sleep(1ms));
          };
          runtime.run_until(asio::co_spawn(runtime.executor(), body(either), asio::use_awaitable));
        },
        "on an executor that does not serialise");
  }
}

}  // namespace
}  // namespace tarno::kernel
