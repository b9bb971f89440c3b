/*
 * Checks that cancelling a token reaches its copies and descendants but not its parent or
 * siblings, and that coroutines waiting on it wake. The tree tests call the token directly, while
 * the waiting ones run a coroutine through the fixture's run() and bound each wait with
 * with_timeout, so a missed wake-up fails the test instead of hanging it. The last test races
 * child creation against cancel from plain threads.
 */
#include "tarno/kernel/cancellation_token.hpp"

#include "async_test.hpp"

#include <thread>
#include <vector>

namespace tarno::kernel {
namespace {

using namespace testing;

class CancellationTokenTest : public AsyncTest {};

TEST_F(CancellationTokenTest, CancellingAParentCancelsItsWholeTree) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto copy = grandchild;
  EXPECT_FALSE(copy.is_cancelled());
  root.cancel();
  root.cancel();  // idempotent
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST_F(CancellationTokenTest, CancellingAChildLeavesItsParentAlone) {
  CancellationToken root;
  auto a = root.child();
  auto b = root.child();
  a.cancel();
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
}

TEST_F(CancellationTokenTest, ShortLivedChildrenDoNotAccumulate) {
  CancellationToken root;
  auto kept = root.child();
  for (int i = 0; i < 20000; ++i) {
    auto c = root.child();
    auto gc = c.child();
    (void)gc;
  }
  // Each pass drops c and gc at its closing brace, so after 20000 passes only kept still counts.
  EXPECT_EQ(root.child_count(), 1u);
  root.cancel();
  EXPECT_TRUE(kept.is_cancelled());
}

TEST_F(CancellationTokenTest, CancelledReturnsAtOnceWhenAlreadyCancelled) {
  run([]() -> awaitable<void> {
    CancellationToken token;
    token.cancel();
    EXPECT_TRUE((co_await with_timeout(1s, token.cancelled())).has_value());
  }());
}

TEST_F(CancellationTokenTest, CancelledWakesWhenAnotherThreadCancels) {
  run([]() -> awaitable<void> {
    CancellationToken root;
    // The middle token is a temporary, gone after this statement, yet the cancel must still reach
    // leaf through it.
    auto leaf = root.child().child();
    std::thread canceller([root] {
      std::this_thread::sleep_for(5ms);
      root.cancel();
    });
    auto r = co_await with_timeout(2s, leaf.cancelled());
    // Joined before the check and on a timeout too, since destroying a joinable std::thread
    // terminates the process.
    canceller.join();
    EXPECT_TRUE(r.has_value());
  }());
}

TEST_F(CancellationTokenTest, WaitingForCancellationCanItselfBeCancelled) {
  run([]() -> awaitable<void> {
    CancellationToken token;
    // The timeout ends this wait, not the token, which the second wait shows is still usable.
    EXPECT_FALSE((co_await with_timeout(5ms, token.cancelled())).has_value());
    token.cancel();
    EXPECT_TRUE((co_await with_timeout(1s, token.cancelled())).has_value());
  }());
}

TEST_F(CancellationTokenTest, AQuietWaitReturnsWhetherTheTokenWasCancelled) {
  run([]() -> awaitable<void> {
    CancellationToken token;
    EXPECT_EQ(co_await with_timeout(5ms, token.cancelled_quietly()), false);
    token.cancel();
    EXPECT_EQ(co_await with_timeout(1s, token.cancelled_quietly()), true);
  }());
}

TEST_F(CancellationTokenTest, ConcurrentChildCreationAndCancelMissNobody) {
  for (int round = 0; round < 50; ++round) {
    CancellationToken root;
    std::vector<CancellationToken> made[4];
    std::vector<std::thread> makers;
    for (auto& list : made) {
      makers.emplace_back([&root, &list] {
        for (int i = 0; i < 200; ++i) list.push_back(root.child());
      });
    }
    // Runs while the four makers may still be adding: a child made earlier must be reached by the
    // cancel, a later one must start cancelled.
    root.cancel();
    for (auto& t : makers) t.join();
    for (auto& list : made)
      for (auto& t : list) ASSERT_TRUE(t.is_cancelled());
  }
}

}  // namespace
}  // namespace tarno::kernel
