#include "tarno/core/spinning_mutex.hpp"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tarno::core {

namespace {

// Long enough to outlast a short critical section, short enough that a
// waiter behind a long one wastes little before it sleeps.
constexpr auto kSpinFor = std::chrono::microseconds(40);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace

void SpinningMutex::lock_contended() {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kSpinFor;
  for (unsigned round = 0;; ++round) {
    // Only a free lock is written to, so that the spinners do not take the
    // cache line from the holder.
    int seen = state_.load(std::memory_order_relaxed);
    if (seen == kFree &&
        state_.compare_exchange_weak(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    for (int i = 0; i < 16; ++i) relax();
    if (round % 8 == 7 && Clock::now() >= until) break;
  }
  // Sleep. Whoever takes the lock from here on marks it as having sleepers,
  // so that its unlock wakes the next one.
  while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree)
    state_.wait(kSleepers, std::memory_order_relaxed);
}

}  // namespace tarno::core
