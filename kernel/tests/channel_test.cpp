/*
 * Exercises the channel through its coroutine calls and through the blocking calls made from plain
 * threads. Most tests hand a coroutine to run(), with producers or consumers started beside it by
 * spawn() or a std::thread. How a channel ends depends on which handles are still alive, so
 * several tests move a handle into a short-lived local to drop it at an exact point. In the racing
 * tests produce() sends numbers counting up from 0 and consume_racing() compares each one it gets
 * with the next it expects, which exposes lost, doubled and reordered values.
 */
#include "tarno/kernel/channel.hpp"

#include "async_test.hpp"

#include "tarno/kernel/awaitable_operators.hpp"

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tarno::kernel {
namespace {

using namespace testing;

class ChannelTest : public AsyncTest {};

TEST_F(ChannelTest, ABoundedChannelMakesSendersWaitForRoom) {
  run([]() -> awaitable<void> {
    auto [tx, rx] = channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    // Two values fill the capacity of 2, so the third is refused and travels back inside the
    // error.
    auto full = tx.try_send(3);
    EXPECT_FALSE(full);
    EXPECT_EQ(full.error().kind, TrySendFailure::full);
    EXPECT_EQ(full.error().value, 3);
    // The timed-out send must leave nothing behind. If its 3 still got in after the first receive,
    // the queue would hold 2 and 3, and the second send would find no room.
    EXPECT_FALSE((co_await with_timeout(10ms, tx.send(3))).has_value());

    EXPECT_EQ(co_await rx.recv(), 1);
    auto sent = co_await with_timeout(1s, tx.send(3));
    // `sent` says the deadline did not pass, `*sent` that the send itself succeeded.
    EXPECT_TRUE(sent && *sent);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), 3);
  }());
}

TEST_F(ChannelTest, TheReceiverDrainsThenSeesTheEndWhenAllSendersAreGone) {
  run([]() -> awaitable<void> {
    auto [tx, rx] = unbounded_channel<std::string>();
    {
      // A copy adds a sender and a move passes one on, so exactly two live senders remain and both
      // end with this block.
      auto other = tx;
      auto moved = std::move(tx);
      EXPECT_TRUE(other.try_send("a"));
      EXPECT_TRUE(moved.try_send("b"));
    }
    EXPECT_EQ(co_await rx.recv(), "a");
    EXPECT_EQ(co_await rx.recv(), "b");
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    // try_recv has an error of its own for the end, so a caller can tell it from a queue that is
    // merely empty.
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::disconnected);
  }());
}

TEST_F(ChannelTest, AWeakSenderDoesNotKeepTheChannelOpen) {
  run([]() -> awaitable<void> {
    auto [tx, rx] = unbounded_channel<int>();
    auto weak = tx.downgrade();
    {
      // Upgrading works while a strong sender exists. The result is itself a strong sender, hence
      // the block that ends it.
      auto strong = weak.upgrade();
      EXPECT_TRUE(strong.has_value());
      EXPECT_TRUE(strong->try_send(7));
    }
    // A structured binding lives until the coroutine ends. Moving the sender into an optional lets
    // reset() destroy it here, leaving just the weak one.
    std::optional<Sender<int>> only(std::move(tx));
    only.reset();
    EXPECT_EQ(co_await rx.recv(), 7);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_FALSE(weak.upgrade().has_value());
  }());
}

TEST_F(ChannelTest, SendsToAGoneReceiverFailAndHandTheValueBack) {
  run([]() -> awaitable<void> {
    auto [tx, rx] = channel<std::unique_ptr<int>>(1);
    EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)));
    // Called while the channel is full but awaited after the receiver has gone, so the await must
    // end with a failure instead of waiting for room.
    auto waiting = tx.send(std::make_unique<int>(2));  // the channel is full
    bool closed_seen = false;
    { auto gone = std::move(rx); }
    auto r = co_await std::move(waiting);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      // The value is move-only, so finding 2 here shows that the very object was handed back.
      EXPECT_EQ(*r.error().value, 2);
    }
    auto t = tx.try_send(std::make_unique<int>(3));
    EXPECT_FALSE(t);
    if (!t) {
      EXPECT_EQ(t.error().kind, TrySendFailure::closed);
      EXPECT_EQ(*t.error().value, 3);
    }
    EXPECT_TRUE(tx.is_closed());
    // With the receiver gone this must return; a closed() that missed the earlier event would hang
    // the test.
    co_await tx.closed();
    closed_seen = true;
    EXPECT_TRUE(closed_seen);
  }());
}

TEST_F(ChannelTest, ClosingTheReceiverStillDeliversWhatWasSent) {
  run([]() -> awaitable<void> {
    auto [tx, rx] = unbounded_channel<int>();
    EXPECT_TRUE(tx.try_send(1));
    rx.close();
    // Closing refuses new values but keeps the queued 1, which is received before the end shows.
    EXPECT_FALSE(tx.try_send(2));
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

TEST_F(ChannelTest, ManyProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 6, kEach = 300;
  // Six producers share 8 slots for 1800 values, so they keep having to wait for room.
  auto [tx, rx] = channel<std::pair<int, int>>(8);
  for (int p = 0; p < kProducers; ++p) {
    // Everything the coroutine needs comes in as parameters, which are kept in its frame. Captures
    // would live in the temporary lambda, which is gone before the coroutine finishes.
    spawn([](Sender<std::pair<int, int>> tx, int p) -> awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        auto sent = co_await tx.send({p, i});
        EXPECT_TRUE(sent.has_value());
      }
    }(tx, p));
  }
  { auto drop = std::move(tx); }
  // The producers now hold the remaining senders, so the receive loop ends when the last of them
  // finishes. A sender kept in this scope would leave it waiting for ever.
  run([](Receiver<std::pair<int, int>>& rx) -> awaitable<void> {
    // next[p] is the number due from producer p. Values of different producers may interleave
    // freely; after {2, 0} and {4, 0}, next[2] and next[4] are both 1.
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(v->second, next[v->first]) << "producer " << v->first;
      next[v->first] = v->second + 1;
      ++total;
    }
    EXPECT_EQ(total, kProducers * kEach);
  }(rx));
}

// How the consumer races its receive against a sleep. The quiet wait only
// waits, and the winner takes with try_recv, as the ADB router does.
enum class Race { receive_or_sleep, sleep_or_receive, timeout, quiet_wait_or_sleep };

constexpr int kRaceValues = 2000;

// Takes the sender by value, so the channel ends once the last value has been sent and this
// coroutine is done.
awaitable<void> produce(Sender<int> tx) {
  std::mt19937 rng(1);
  for (int i = 0; i < kRaceValues; ++i) {
    if (rng() % 4 == 0) co_await sleep(std::chrono::microseconds(rng() % 60));
    // Now and then a pause far longer than any deadline of the consumer's,
    // so that some races are lost however slow the machine runs it.
    if (i % 250 == 125) co_await sleep(std::chrono::milliseconds(5));
    auto sent = co_await tx.send(i);
    EXPECT_TRUE(sent.has_value());
  }
}

awaitable<void> consume_racing(Receiver<int>& rx, Race race) {
  using namespace tarno::kernel::awaitable_operators;
  // The fixed seed repeats the same deadlines in each run: about one in eight is drawn from 0 to
  // 49 microseconds, the others from 0 to 2.
  std::mt19937 rng(2);
  int expected = 0, lost_races = 0;
  while (expected < kRaceValues) {
    // Mostly deadlines that have passed by the time the race starts: the
    // other side then ends while the receive has just taken its fast path.
    const auto limit = std::chrono::microseconds(rng() % 8 == 0 ? rng() % 50 : rng() % 3);
    // Stays empty when the sleep wins, which is how the code below recognises a lost race.
    std::optional<int> got;
    if (race == Race::receive_or_sleep) {
      auto either = co_await (rx.recv() || sleep(limit));
      if (either.index() == 0) got = std::get<0>(either);
    } else if (race == Race::sleep_or_receive) {
      auto either = co_await (sleep(limit) || rx.recv());
      // The index follows the order of the operands, so here the receive is 1 and the sleep 0.
      if (either.index() == 1) got = std::get<1>(either);
    } else if (race == Race::quiet_wait_or_sleep) {
      auto either = co_await (rx.wait_ready_quietly() || sleep(limit));
      // The quiet wait yields a bool, and a win with false means there is nothing to take.
      if (either.index() == 0 && std::get<0>(either)) {
        if (auto taken = rx.try_recv()) got = *taken;
      }
    } else {
      auto r = co_await with_timeout(limit, rx.recv());
      if (r) got = *r;
    }
    if (!got) {
      // Losing must not advance `expected`. If the cancelled receive had swallowed value 5, the
      // next one to arrive would be 6 and the comparison below would fail.
      ++lost_races;
      continue;
    }
    EXPECT_EQ(*got, expected);
    // `expected` moves on a match alone, so after a gap the loop could never reach kRaceValues;
    // stop at the first mismatch.
    if (*got != expected) co_return;
    ++expected;
  }
  // After the last value just the end may follow, so a value delivered twice at the very end is
  // caught too.
  EXPECT_EQ(co_await rx.recv(), std::nullopt);
  EXPECT_GT(lost_races, 0) << "the race was never lost; the test proves nothing";
}

class ChannelRaceTest : public AsyncTest, public ::testing::WithParamInterface<Race> {};

// A receive that loses a race against another operation must not have taken
// a value: every value sent arrives exactly once, in order.
TEST_P(ChannelRaceTest, ASelectOverAReceiveLosesNoMessage) {
  auto [tx, rx] = channel<int>(4);
  spawn(produce(std::move(tx)));
  // `rx` is passed by reference, which holds because run() returns after the coroutine has
  // finished.
  run(consume_racing(rx, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Races, ChannelRaceTest,
                         ::testing::Values(Race::receive_or_sleep, Race::sleep_or_receive, Race::timeout,
                                           Race::quiet_wait_or_sleep),
                         [](const auto& info) {
                           // The returned text becomes part of the test's name, where GoogleTest
                           // accepts no spaces or punctuation.
                           switch (info.param) {
                             case Race::receive_or_sleep:
                               return "ReceiveOrSleep";
                             case Race::sleep_or_receive:
                               return "SleepOrReceive";
                             case Race::timeout:
                               return "WithTimeout";
                             case Race::quiet_wait_or_sleep:
                               return "QuietWaitOrSleep";
                           }
                           return "";
                         });

TEST_F(ChannelTest, ABlockingProducerThreadFeedsACoroutineThroughABoundedChannel) {
  // Static, so the lambdas can use it without a capture even where EXPECT_EQ binds it to a
  // reference.
  static constexpr int kValues = 5000;
  auto [tx, rx] = channel<int>(2);
  // The thread owns the sender, so the channel ends for the loop below when the thread's function
  // is done.
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < kValues; ++i) EXPECT_TRUE(tx.send_blocking(i).has_value());
  });
  run([](Receiver<int>& rx) -> awaitable<void> {
    int next = 0;
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(*v, next);
      ++next;
      // Now and then the consumer is slow, so that the producer blocks on a
      // full channel.
      if (next % 500 == 0) co_await sleep(2ms);
    }
    EXPECT_EQ(next, kValues);
  }(rx));
  // Joining before the receive loop would deadlock: the producer blocks once two values are
  // queued.
  producer.join();
}

TEST_F(ChannelTest, ABlockingConsumerThreadDrainsWhatCoroutinesSendThenSeesTheEnd) {
  static constexpr int kValues = 5000;
  auto [tx, rx] = channel<int>(8);
  std::vector<int> got;
  // `got` belongs to this thread until join(), which also makes its writes visible to the checks
  // afterwards.
  std::thread consumer([rx = std::move(rx), &got]() mutable {
    while (auto v = rx.recv_blocking()) got.push_back(*v);
  });
  // The sender moves into the coroutine's parameter and goes with it, which ends the consumer's
  // loop and lets join() return.
  run([](Sender<int> tx) -> awaitable<void> {
    for (int i = 0; i < kValues; ++i) EXPECT_TRUE((co_await tx.send(i)).has_value());
  }(std::move(tx)));
  consumer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);
}

TEST_F(ChannelTest, ABlockedSendFailsWithItsValueWhenTheReceiverGoes) {
  auto [tx, rx] = channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.send_blocking(std::make_unique<int>(1)).has_value());
  // The outer optional separates "no failure was seen" from a failure that returned a null
  // pointer.
  std::optional<std::unique_ptr<int>> handed_back;
  // The thread gets its own copy of the sender, leaving the outer one for the last check. Whether
  // it is already blocked when the receiver goes or sends only afterwards, the outcome must be the
  // same.
  std::thread sender([&, tx = tx] {
    auto r = tx.send_blocking(std::make_unique<int>(2));  // blocks: the channel is full
    if (!r) handed_back = std::move(r.error().value);
  });
  { auto gone = std::move(rx); }
  sender.join();
  ASSERT_TRUE(handed_back.has_value());
  EXPECT_EQ(**handed_back, 2);
  EXPECT_FALSE(tx.send_blocking(std::make_unique<int>(3)).has_value());
}

TEST_F(ChannelTest, ABlockedReceiveEndsWhenTheLastSenderGoes) {
  auto [tx, rx] = channel<int>(4);
  // The outer optional is set once recv_blocking() returns; the inner one is its answer, empty at
  // the end of the channel.
  std::optional<std::optional<int>> got;
  std::thread receiver([&, rx = std::move(rx)]() mutable { got = rx.recv_blocking(); });
  std::this_thread::sleep_for(5ms);  // usually the receiver is blocked by now; either way the end must come
  { auto gone = std::move(tx); }
  receiver.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
}

TEST_F(ChannelTest, WaitingForRoomOrForAValueTakesNothing) {
  run([]() -> awaitable<void> {
    using namespace tarno::kernel::awaitable_operators;
    auto [tx, rx] = channel<int>(1);
    // Waiting for room reserves nothing, so the single slot is still free for the try_send that
    // follows.
    EXPECT_TRUE(co_await tx.wait_room());
    EXPECT_TRUE(tx.try_send(1));
    // Full: the wait for room loses to the timer, and the value stays.
    auto raced = co_await (tx.wait_room() || sleep(10ms));
    EXPECT_EQ(raced.index(), 1u);
    // Two waits in a row both succeed on the same value, as neither takes it.
    co_await rx.wait_ready();
    co_await rx.wait_ready();
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_TRUE(co_await tx.wait_room());
    auto ready = co_await (rx.wait_ready() || sleep(10ms));
    // The queue is empty but a sender still lives, so the receiver is not ready and the timer
    // wins.
    EXPECT_EQ(ready.index(), 1u);
    { auto gone = std::move(tx); }
    co_await rx.wait_ready();  // disconnected counts as ready
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::disconnected);
    auto [tx2, rx2] = channel<int>(1);
    EXPECT_TRUE(tx2.try_send(5));
    rx2.close();
    // Closing the receiver ends the wait with false, although the 5 still fills the only slot.
    EXPECT_FALSE(co_await tx2.wait_room());
  }());
}

// The ready hook: refused while a value or the senders' end is there to
// be seen, fired by the next send or by the last sender going.
TEST_F(ChannelTest, AReadyHookFiresAtTheNextValueOrTheLastSendersEnd) {
  struct Counting : Notify::Hook {
    // The hook is given a plain function, and count() gets back to the counter by casting the Hook
    // to its derived type.
    Counting() : Hook(&count) {}
    static void count(Hook& h) { ++static_cast<Counting&>(h).fired; }
    int fired = 0;
  };
  auto [tx, rx] = channel<int>(4);
  Counting hook;
  ASSERT_TRUE(rx.attach_ready_hook(hook));
  EXPECT_TRUE(tx.try_send(1));
  // Checked with no wait in between, so the hook must have run before try_send returned.
  EXPECT_EQ(hook.fired, 1);
  EXPECT_FALSE(rx.attach_ready_hook(hook)) << "a value is queued";
  EXPECT_EQ(rx.try_recv(), 1);
  // Firing used up the first attachment, so the hook has to be attached again.
  ASSERT_TRUE(rx.attach_ready_hook(hook));
  { auto gone = std::move(tx); }
  EXPECT_EQ(hook.fired, 2);
  EXPECT_FALSE(rx.attach_ready_hook(hook)) << "the senders are gone";
  EXPECT_EQ(hook.fired, 2);
}

}  // namespace
}  // namespace tarno::kernel
