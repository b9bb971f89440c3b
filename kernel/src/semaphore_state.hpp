#pragma once
#include "waiter.hpp"

namespace tarno::kernel::detail {

struct SemaphoreState final : WaitOwner {
  explicit SemaphoreState(std::size_t permits) : permits(permits) {}

  std::size_t permits;
  bool closed = false;
  WaitList queue;

  // Serves the queue from its head while the head's request fits.
  void grant_locked(Wakeups& wakeups) {
    while (Waiter* w = queue.front()) {
      if (w->amount > permits) break;
      queue.pop_front();
      permits -= w->amount;
      wake_locked(*w, WaitState::woken, wakeups);
    }
  }

  void withdraw_locked(Waiter& w, Wakeups& wakeups) override {
    if (w.state == WaitState::queued) queue.erase(w);
    else if (w.state == WaitState::woken) permits += w.amount;
    grant_locked(wakeups);
  }

  void release(std::size_t n) {
    Wakeups wakeups;
    std::lock_guard lk(mutex);
    permits += n;
    grant_locked(wakeups);
  }
};

}  // namespace tarno::kernel::detail
