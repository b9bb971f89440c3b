#pragma once
// SpinningMutex: a plain mutual-exclusion lock (lock, try_lock, unlock; for
// std::lock_guard and std::unique_lock) that a contender first waits for by
// spinning a short, bounded while, and only then sleeps on a futex.
//
// A std::mutex hands a contended lock over by waking the sleeping waiter,
// which on a busy machine takes tens of microseconds during which nobody
// holds it; for a lock held a few microseconds at a time that gap is most of
// what a stream of callers waits for. A holder that stays longer (a write,
// a route walk) still finds its waiters asleep after the spin.
#include <atomic>

namespace tarno::core {

class SpinningMutex {
 public:
  SpinningMutex() = default;
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;

  void lock() {
    int expected = kFree;
    if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lock_contended();
  }

  bool try_lock() {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kSleepers) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;
  // Held, and a contender may sleep on it: the unlock must wake one.
  static constexpr int kSleepers = 2;

  void lock_contended();

  std::atomic<int> state_{kFree};
};

}  // namespace tarno::core
