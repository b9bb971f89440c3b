#include "tarno/kernel/mutex.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tarno::kernel {

boost::asio::awaitable<MutexGuard> Mutex::lock() {
  auto permit = co_await semaphore_.acquire();
  // Closed only by the Mutex's destruction under a waiter.
  if (!permit) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return MutexGuard(std::move(*permit));
}

std::optional<MutexGuard> Mutex::try_lock() {
  if (auto p = semaphore_.try_acquire()) return MutexGuard(std::move(*p));
  return std::nullopt;
}

}  // namespace tarno::kernel
