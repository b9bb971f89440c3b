#pragma once
#include <atomic>
#include <cstdint>

#include "waiter.hpp"

namespace tarno::kernel::detail {

// The permits live in one atomic word, so that taking and returning them
// while nobody waits costs no lock: requests on every worker take the same
// few semaphores, and under their mutex they slept on each other. While a
// waiter is queued or the semaphore is closed, kSlow is set in the word and
// every change goes through the mutex, which keeps the queue first in line.
struct SemaphoreState final : WaitOwner {
  static constexpr std::uint64_t kSlow = std::uint64_t{1} << 62;

  explicit SemaphoreState(std::size_t permits) : word(permits) {}

  std::atomic<std::uint64_t> word;
  bool closed = false;  // guarded by the mutex
  WaitList queue;

  std::size_t permits() const { return static_cast<std::size_t>(word.load(std::memory_order_acquire) & ~kSlow); }

  // Without the lock: fails while anybody waits, when closed or when too few are left.
  bool try_take(std::size_t n) {
    std::uint64_t w = word.load(std::memory_order_relaxed);
    do {
      if ((w & kSlow) != 0 || w < n) return false;
    } while (!word.compare_exchange_weak(w, w - n, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }

  // Serves the queue from its head while the head's request fits.
  void grant_locked(Wakeups& wakeups) {
    while (Waiter* w = queue.front()) {
      if (w->amount > permits()) break;
      queue.pop_front();
      word.fetch_sub(w->amount, std::memory_order_acq_rel);
      wake_locked(*w, WaitState::woken, wakeups);
    }
    if (queue.empty() && !closed) word.fetch_and(~kSlow, std::memory_order_acq_rel);
  }

  void withdraw_locked(Waiter& w, Wakeups& wakeups) override {
    if (w.state == WaitState::queued)
      queue.erase(w);
    else if (w.state == WaitState::woken)
      word.fetch_add(w.amount, std::memory_order_acq_rel);
    grant_locked(wakeups);
  }

  void release(std::size_t n) {
    std::uint64_t w = word.load(std::memory_order_relaxed);
    while ((w & kSlow) == 0)
      if (word.compare_exchange_weak(w, w + n, std::memory_order_release, std::memory_order_relaxed)) return;
    Wakeups wakeups;
    std::lock_guard lk(mutex);
    word.fetch_add(n, std::memory_order_acq_rel);
    grant_locked(wakeups);
  }
};

}  // namespace tarno::kernel::detail
