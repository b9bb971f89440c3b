#include "tarno/kernel/mutex.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tarno::kernel {

boost::asio::awaitable<MutexGuard> Mutex::locked(
    boost::asio::awaitable<std::expected<Permit, SemaphoreClosed>> acquire) {
  auto permit = co_await std::move(acquire);
  // Closed only by the Mutex's destruction under a waiter.
  if (!permit) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return MutexGuard(std::move(*permit));
}

// The place in the queue is taken at the call, not when the result is awaited.
boost::asio::awaitable<MutexGuard> Mutex::lock() { return locked(semaphore_.acquire()); }

std::optional<MutexGuard> Mutex::try_lock() {
  if (auto p = semaphore_.try_acquire()) return MutexGuard(std::move(*p));
  return std::nullopt;
}

}  // namespace tarno::kernel
