#include "tarno/kernel/blocking_gate.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "async_test.hpp"

namespace tarno::kernel::testing {
namespace {

namespace asio = boost::asio;

class BlockingGateTest : public AsyncTest {
 protected:
  // Waits on a worker, so that the pool's jobs are free to run meanwhile.
  void wait_for(const std::function<bool()>& done) {
    run([&]() -> awaitable<void> {
      for (int i = 0; i < 2000 && !done(); ++i) co_await sleep(5ms);
    }());
  }
};

// Jobs beyond the limit wait and then run in the order they came, each
// taking the place the one before it left; a held place counts as a job.
TEST_F(BlockingGateTest, RunsWithinItsLimitInArrivalOrder) {
  BlockingGate gate(2);
  auto held = gate.try_hold();
  ASSERT_TRUE(held);
  std::atomic<int> arrived{0}, running{0}, peak{0}, finished{0};
  // Job n ends once this reaches n.
  std::atomic<int> released{-1};
  std::mutex order_lock;
  std::vector<int> order;
  auto started = [&] {
    std::lock_guard lock(order_lock);
    return static_cast<int>(order.size());
  };
  auto job = [&](int n) -> awaitable<void> {
    ++arrived;
    auto work = spawn_blocking(gate, [&, n] {
      {
        std::lock_guard lock(order_lock);
        order.push_back(n);
      }
      const int now = ++running;
      for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      while (released < n) std::this_thread::sleep_for(1ms);
      --running;
      return n;
    });
    auto value = co_await std::move(work);
    EXPECT_EQ(value.value_or(-1), n);
    ++finished;
  };
  // One strand runs each caller up to its wait before the next begins, so
  // that they arrive in the order they were spawned, however busy the machine.
  auto callers = asio::make_strand(runtime.executor());
  for (int n = 0; n < 6; ++n) asio::co_spawn(callers, job(n), asio::detached);
  wait_for([&] { return arrived == 6 && running == 1; });
  EXPECT_EQ(running, 1) << "one place is held";
  EXPECT_FALSE(gate.try_hold());
  held.reset();
  wait_for([&] { return running == 2; });
  EXPECT_EQ(running, 2);
  // One job ends at a time, so that one place comes free at a time: two
  // places freed together would let their next jobs race to start.
  for (int n = 0; n < 6; ++n) {
    released = n;
    const int next = std::min(n + 3, 6);
    wait_for([&] { return finished > n && started() >= next; });
    EXPECT_EQ(started(), next) << "after job " << n << " ended";
  }
  wait_for([&] { return finished == 6; });
  EXPECT_EQ(finished, 6);
  EXPECT_EQ(peak, 2);
  std::lock_guard lock(order_lock);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(gate.try_hold()) << "every place is free again";
}

// A caller that stops waiting before its job started runs nothing, and the
// job behind it still gets the place.
TEST_F(BlockingGateTest, AJobGivenUpWhileWaitingNeverRuns) {
  BlockingGate gate(1);
  auto held = gate.try_hold();
  ASSERT_TRUE(held);
  std::atomic<bool> ran_given_up{false}, ran_next{false}, cancelled{false};
  asio::cancellation_signal signal;
  auto strand = asio::make_strand(runtime.executor());
  asio::co_spawn(
      strand,
      [&]() -> awaitable<void> {
        auto work = spawn_blocking(gate, [&] { ran_given_up = true; });
        try {
          (void)co_await std::move(work);
        } catch (const boost::system::system_error&) {
          cancelled = true;
        }
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  // Named: a coroutine lambda's captures live in the lambda, not its frame.
  auto next = [&]() -> awaitable<void> {
    co_await sleep(50ms);
    auto work = spawn_blocking(gate, [&] { ran_next = true; });
    (void)co_await std::move(work);
  };
  spawn(next());
  run([]() -> awaitable<void> { co_await sleep(100ms); }());
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  wait_for([&] { return cancelled.load(); });
  EXPECT_TRUE(cancelled);
  held.reset();
  wait_for([&] { return ran_next.load(); });
  EXPECT_TRUE(ran_next);
  EXPECT_FALSE(ran_given_up);
}

// The caller of a gate's last job may end the gate as soon as its answer
// is in, while the pool thread that ran the job still looks for the next
// (AddressSanitizer saw that on a loaded machine; here each round is a
// chance of it).
TEST_F(BlockingGateTest, AGateEndedRightAfterItsLastJobIsNotUsedAfterwards) {
  run([]() -> awaitable<void> {
    for (int round = 0; round < 3000; ++round) {
      auto gate = std::make_unique<BlockingGate>(1);
      auto work = spawn_blocking(*gate, [round] { return round; });
      auto value = co_await std::move(work);
      EXPECT_EQ(value.value_or(-1), round);
      gate.reset();
    }
  }());
}

}  // namespace
}  // namespace tarno::kernel::testing
