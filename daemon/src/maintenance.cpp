#include "maintenance.hpp"

#include <chrono>

#include "tarno/kernel/awaitable_operators.hpp"

#include "tarno/core/blocking.hpp"
#include "tarno/core/files/android.hpp"
#include "tarno/core/monitor/manager.hpp"
#include "tarno/core/operation_log/journal.hpp"
#include "tarno/core/service/android.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::daemon {

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using namespace std::chrono_literals;
using core::service::Core;

namespace {

// False once the core stops.
asio::awaitable<bool> pause(const Core& core, std::chrono::steady_clock::duration period) {
  auto stopped = core.cancel().cancelled();
  auto slept = kernel::sleep(period);
  auto first = co_await (std::move(stopped) || std::move(slept));
  co_return first.index() == 1;
}

// The areas' own sweeps, one after the other, none under a time limit:
// resources, monitors, the Android back-end, SSH connection health.
asio::awaitable<void> pass(Core& core) {
  core::service::sessions::maintain_resources(core);
  if (core.monitors) {
    auto monitors = core.monitors->maintain();
    co_await std::move(monitors);
  }
  auto android = core::service::android::maintain_android_backend(core);
  co_await std::move(android);
  auto connections = core::service::connections::maintain_connections(core);
  co_await std::move(connections);
}

// The recordings of terminal sessions: prune and give space back. A failure
// waits for the next minute.
asio::awaitable<void> minute_pass(Core& core) {
  if (!core.operation_log) co_return;
  auto maintaining = core::operation_log::maintain_recordings(core.operation_log);
  (void)co_await std::move(maintaining);
}

}  // namespace

asio::awaitable<void> startup_recovery(std::shared_ptr<Core> core) {
  // The local copies of device pulls and pushes live only as long as their
  // owner; any found now were left by a process that ended without
  // dropping them.
  auto sweeping = core::blocking::run([dir = core->data_dir()]() -> core::files::Result<std::size_t> {
    return core::files::android::remove_leftover_directories(dir);
  });
  co_await std::move(sweeping);
  auto recovering = core::service::file_access::recover_local_transfers(core);
  co_await (core->cancel().cancelled() || kernel::with_timeout(5s, std::move(recovering)));
}

asio::awaitable<void> five_second_maintenance(std::shared_ptr<Core> core) {
  for (;;) {
    const bool go_on = co_await pause(*core, 5s);
    if (!go_on) co_return;
    co_await pass(*core);
  }
}

asio::awaitable<void> minute_maintenance(std::shared_ptr<Core> core) {
  for (;;) {
    const bool go_on = co_await pause(*core, 60s);
    if (!go_on) co_return;
    co_await minute_pass(*core);
  }
}

}  // namespace tarno::daemon
