#pragma once
// The end of one of a terminal's I/O tasks, for its waiter to wait on, with
// the token that aborts the task.
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/notify.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::terminal {

struct TaskEnd {
  std::atomic<bool> ended{false};
  kernel::Notify notify;
  kernel::CancellationToken abort;

  void finish() {
    ended = true;
    notify.notify_all();
  }
  // Whether the task ended within `limit`.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) {
    auto listener = notify.listen();
    if (ended) co_return true;
    auto waited = co_await kernel::with_timeout(limit, listener.wait());
    co_return waited.has_value() || ended;
  }
  boost::asio::awaitable<void> wait() {
    auto listener = notify.listen();
    if (!ended) co_await listener.wait();
  }
};

// Spawns `task` on `executor`; `end` is finished however the task ends.
template <class Executor>
std::shared_ptr<TaskEnd> start_task(const Executor& executor, boost::asio::awaitable<void> task,
                                    std::shared_ptr<TaskEnd> end) {
  boost::asio::co_spawn(executor, std::move(task), [end](std::exception_ptr) { end->finish(); });
  return end;
}

}  // namespace tarno::core::terminal
