/*
 * Runs `record` only after a place, taken without waiting, and then a writer turn; both are held
 * until it finishes, and false means it never ran.
 */
#include "tarno/daemon/denial_queue.hpp"

#include <utility>

namespace tarno::daemon::control {

namespace asio = boost::asio;

asio::awaitable<bool> DenialQueue::run(asio::awaitable<void> record) {
  auto place = places_.try_acquire();
  if (!place) co_return false;
  auto waiting = writer_.acquire();
  auto turn = co_await std::move(waiting);
  if (!turn) co_return false;
  co_await std::move(record);
  co_return true;
}

}  // namespace tarno::daemon::control
