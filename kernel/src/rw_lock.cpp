#include "tarno/kernel/rw_lock.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tarno::kernel {

namespace {

// The semaphore is closed only by the lock's destruction under a waiter.
Permit granted(std::expected<Permit, SemaphoreClosed> p) {
  if (!p) throw boost::system::system_error(boost::asio::error::operation_aborted);
  return std::move(*p);
}

}  // namespace

boost::asio::awaitable<ReadGuard> RwLock::read_locked(boost::asio::awaitable<Acquired> acquire) {
  co_return ReadGuard(granted(co_await std::move(acquire)));
}

boost::asio::awaitable<WriteGuard> RwLock::write_locked(boost::asio::awaitable<Acquired> acquire) {
  co_return WriteGuard(granted(co_await std::move(acquire)));
}

// The place in the queue is taken at the call, not when the result is awaited.
boost::asio::awaitable<ReadGuard> RwLock::read() { return read_locked(semaphore_.acquire()); }
boost::asio::awaitable<WriteGuard> RwLock::write() { return write_locked(semaphore_.acquire_many(kMaxReaders)); }

std::optional<ReadGuard> RwLock::try_read() {
  if (auto p = semaphore_.try_acquire()) return ReadGuard(std::move(*p));
  return std::nullopt;
}

std::optional<WriteGuard> RwLock::try_write() {
  if (auto p = semaphore_.try_acquire_many(kMaxReaders)) return WriteGuard(std::move(*p));
  return std::nullopt;
}

}  // namespace tarno::kernel
