#include "tarno/core/service/stopping.hpp"

#include "tarno/core/service/core.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::service::stopping {

namespace asio = boost::asio;

namespace {

// Waits for everything the first phase asked to end.
asio::awaitable<void> wait_for_ended(Core& core) { co_await core.tasks().wait(); }

}  // namespace

asio::awaitable<void> stop_resources(Core& core) {
  core.cancel().cancel();
  core.tasks().close();

  auto waiting = wait_for_ended(core);
  co_await kernel::with_timeout(kStopDeadline, std::move(waiting));
}

}  // namespace tarno::core::service::stopping
