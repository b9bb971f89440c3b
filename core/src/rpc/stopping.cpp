#include "tarno/core/rpc/stopping.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "tarno/core/monitor/manager.hpp"
#include "tarno/core/operation_log/journal.hpp"
#include "tarno/core/service/android.hpp"
#include "tarno/core/service/android_forwards.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/forwarding.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/service/transfers.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::service::stopping {

namespace asio = boost::asio;

namespace {

// Holds the manager for as long as its closes run, which may outlast an
// abandoned stop.
asio::awaitable<void> close_monitors(std::shared_ptr<monitoring::MonitorManager> monitors) {
  auto closing = monitors->close_all();
  co_await std::move(closing);
}

// Waits for everything the first phase asked to end.
asio::awaitable<void> wait_for_ended(Core& core, std::vector<sessions::SessionPtr> stopped) {
  // Tunnels and listeners left on servers go first, in parallel, while the
  // sessions wind down on their own; Android tunnels beside them, before
  // the device clients close. Collectors are asked to quit alongside, each
  // waiting at most a second for its entry.
  kernel::TaskTracker stops(co_await asio::this_coro::executor);
  if (core.forwarding) stops.spawn(forwarding::stop_forwards(core));
  stops.spawn(android::stop_all_android_forwards(core));
  if (core.monitors) stops.spawn(close_monitors(core.monitors));
  stops.close();
  co_await stops.wait();
  // Then the Android clients, whose tunnels are gone by now.
  auto android = android::close_android_connections(core);
  co_await std::move(android);
  auto ended = sessions::wait_ended(std::move(stopped));
  co_await std::move(ended);
  co_await core.tasks().wait();
}

}  // namespace

asio::awaitable<void> stop_resources(Core& core) {
  const auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
  core.cancel().cancel();
  auto stopped = sessions::stop_sessions(core);
  // Every transfer's token is a child of the root; the run tasks end on
  // the tracker, which the wait below covers.
  transfers::stop_transfers(core);
  core.tasks().close();

  // One deadline over everything that waits: a slow collector takes its
  // time from the rest, not a limit of its own.
  auto waiting = wait_for_ended(core, std::move(stopped));
  co_await kernel::with_timeout(kStopDeadline, std::move(waiting));
  // The sessions' ends finished their recordings; their writers' last
  // commits fit in what is left of the deadline, so a clean stop truncates
  // nothing.
  if (core.operation_log) {
    const auto left =
        std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    auto committing = core.operation_log->stop(left);
    (void)co_await std::move(committing);
  }
  // After the sessions, which may still have used their connections to
  // close their channels.
  auto releasing = connections::release_connections(core);
  co_await std::move(releasing);
}

}  // namespace tarno::core::service::stopping
