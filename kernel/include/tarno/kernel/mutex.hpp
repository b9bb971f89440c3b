#pragma once
// Mutex: an asynchronous mutex, first come first served, to hold across
// co_await where a std::mutex must not be. The lock is held by a MutexGuard
// and released when the guard is destroyed.
//
//   auto guard = co_await mutex.lock();
//
// The place in the queue is taken when lock() is called.
// Thread-safe. A cancelled lock() throws system_error(operation_aborted) and
// never leaves the mutex locked.
#include "tarno/kernel/semaphore.hpp"

namespace tarno::kernel {

class MutexGuard {
 public:
  MutexGuard() = default;
  explicit operator bool() const { return static_cast<bool>(permit_); }
  void unlock() { permit_.release(); }

 private:
  friend class Mutex;
  explicit MutexGuard(Permit p) : permit_(std::move(p)) {}
  Permit permit_;
};

class Mutex {
 public:
  Mutex() : semaphore_(1) {}

  boost::asio::awaitable<MutexGuard> lock();
  std::optional<MutexGuard> try_lock();
  bool is_locked() const { return semaphore_.available() == 0; }

 private:
  static boost::asio::awaitable<MutexGuard> locked(
      boost::asio::awaitable<std::expected<Permit, SemaphoreClosed>> acquire);
  Semaphore semaphore_;
};

}  // namespace tarno::kernel
