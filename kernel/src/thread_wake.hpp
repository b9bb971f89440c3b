#pragma once
// ThreadWake: one thread sleeps until another hands it something, as a binary
// semaphore would, after a short spin when its recent waits were short.
//
// A blocking thread that has just finished a job is often handed the next one
// within microseconds (a caller that runs one job after another). Spinning
// that long, with a pause and bounded in time, saves putting the thread to
// sleep and waking it again, which on a virtual machine costs tens of
// microseconds each way. It spins only while one of its last four waits was
// short enough for the spin to have caught it (a wait that slept counts its
// wake-up too, so twice the spin): a thread whose jobs come seldom sleeps at
// once and costs nothing while idle. Past the spin it sleeps on a private
// futex of its own; a hand-over to a thread still spinning makes no system
// call at all.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tarno::kernel::detail {

class ThreadWake {
 public:
  static constexpr std::chrono::microseconds kSpin{40};

  ThreadWake() = default;
  ThreadWake(const ThreadWake&) = delete;
  ThreadWake& operator=(const ThreadWake&) = delete;

  // At most once per wait(), from any thread: ends the wait, or lets the
  // next one return at once.
  void release() noexcept {
    if (state_.exchange(kGiven, std::memory_order_release) == kSleeping) futex(FUTEX_WAKE_PRIVATE, 1);
  }

  // Only ever by the one thread that owns this: returns once release() was
  // called.
  void wait() noexcept {
    using Clock = std::chrono::steady_clock;
    const auto from = Clock::now();
    if (recent_ == 0 || !spin(from + kSpin)) {
      std::uint32_t expected = kEmpty;
      if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire)) {
        while (state_.load(std::memory_order_acquire) == kSleeping) futex(FUTEX_WAIT_PRIVATE, kSleeping);
      }
    }
    state_.store(kEmpty, std::memory_order_relaxed);
    const bool short_wait = Clock::now() - from <= 2 * kSpin;
    recent_ = static_cast<unsigned char>(((recent_ << 1) | (short_wait ? 1 : 0)) & 0xF);
  }

 private:
  static constexpr std::uint32_t kEmpty = 0, kGiven = 1, kSleeping = 2;

  // True once given before `until`.
  bool spin(std::chrono::steady_clock::time_point until) noexcept {
    for (unsigned round = 1;; ++round) {
      if (state_.load(std::memory_order_acquire) == kGiven) return true;
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
      // The clock is read now and then only: a pause is tens of cycles.
      if (round % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
    }
  }

  // `value`: what FUTEX_WAIT expects to find, or how many FUTEX_WAKE wakes.
  // A FUTEX_WAIT that returns early (a signal, a value changed meanwhile)
  // is looked after by the loop in wait().
  void futex(int op, std::uint32_t value) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), op, value, nullptr, nullptr, 0);
  }

  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
  std::atomic<std::uint32_t> state_{kEmpty};
  unsigned char recent_ = 1;  // one bit per recent wait, set when it was short; the owner's
};

}  // namespace tarno::kernel::detail
