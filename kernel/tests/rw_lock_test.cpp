/*
 * Checks who may hold the lock together and who has to queue for it. The tests start waits by
 * calling read() or write(), probe the state with try_read and try_write, which do not wait, and
 * give up a queued wait through with_timeout. Most of the work is in the order of the calls, since
 * a waiter's place is fixed when it asks.
 */
#include "tarno/kernel/rw_lock.hpp"

#include "async_test.hpp"

#include <atomic>

namespace tarno::kernel {
namespace {

using namespace testing;

class RwLockTest : public AsyncTest {};

TEST_F(RwLockTest, ReadersShareAndAWriterIsAlone) {
  run([]() -> awaitable<void> {
    RwLock lock;
    auto a = co_await lock.read();
    auto b = co_await lock.read();
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(lock.try_write());
    a.unlock();
    b.unlock();
    auto w = lock.try_write();
    EXPECT_TRUE(w);
    EXPECT_FALSE(lock.try_read());
  }());
}

TEST_F(RwLockTest, ReadersArrivingBehindAWaitingWriterWaitForIt) {
  run([]() -> awaitable<void> {
    RwLock lock;
    auto first = co_await lock.read();
    // The call alone puts the writer in the queue, before anything awaits it; the try_read below
    // is refused for that reason.
    auto writer = lock.write();
    auto late_reader = lock.read();
    EXPECT_FALSE(lock.try_read()) << "a reader must not overtake the waiting writer";
    first.unlock();
    auto w = co_await std::move(writer);
    // w is still held here, so the late reader's 10 ms must run out.
    EXPECT_FALSE((co_await with_timeout(10ms, std::move(late_reader))).has_value());
    w.unlock();
    EXPECT_TRUE(lock.try_read());
  }());
}

TEST_F(RwLockTest, AStreamOfReadersDoesNotStarveAWriter) {
  RwLock lock;
  std::atomic<bool> stop{false}, written{false};
  std::atomic<int> readers_done{0};
  constexpr int kReaders = 8;
  // Readers overlap each other all the time: without fairness the lock would
  // never be free of readers.
  for (int i = 0; i < kReaders; ++i) {
    spawn([](RwLock& lock, std::atomic<bool>& stop, std::atomic<int>& done) -> awaitable<void> {
      while (!stop.load()) {
        auto guard = co_await lock.read();
        co_await sleep(200us);
      }
      ++done;
    }(lock, stop, readers_done));
  }
  run([](RwLock& lock, std::atomic<bool>& written) -> awaitable<void> {
    co_await sleep(5ms);
    // The 2 s limit turns starvation into a failed expectation instead of a test that hangs.
    auto r = co_await with_timeout(2s, lock.write());
    EXPECT_TRUE(r.has_value()) << "writer starved";
    written = true;
  }(lock, written));
  // The readers loop until this is set and hold references to the locals here, so the test has to
  // see all eight finish before it returns.
  stop = true;
  EXPECT_TRUE(written.load());
  EXPECT_TRUE(run(eventually([&] { return readers_done.load() == kReaders; })));
}

TEST_F(RwLockTest, ACancelledWriterLetsTheReadersBehindItIn) {
  run([]() -> awaitable<void> {
    RwLock lock;
    auto held = co_await lock.read();
    auto writer = lock.write();
    auto reader = lock.read();
    // held is still a read guard, so the reader can get in only because the cancelled writer no
    // longer stands before it.
    EXPECT_FALSE((co_await with_timeout(5ms, std::move(writer))).has_value());
    auto r = co_await with_timeout(1s, std::move(reader));
    EXPECT_TRUE(r.has_value());
  }());
}

}  // namespace
}  // namespace tarno::kernel
