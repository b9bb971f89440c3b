// The background sync task: sleeps until a run is due, a wake comes or
// the core stops; takes the command lock and runs once. Runs that find
// nothing to send count as successes; a paused replica only has its
// session checked, so that a device removed meanwhile still signs out.
#include "tarno/kernel/awaitable_operators.hpp"

#include "sync.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/cloud/vault_ops.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/parse.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::service {

namespace asio = boost::asio;
namespace http = cloud::http;
using namespace tarno::kernel::awaitable_operators;

// The schedule is changed under its mutex, and the notify comes after the lock is released, so the
// loop can take that mutex as soon as it wakes. When the schedule's wake returns false, the loop
// is left asleep.
void wake_cloud(Core& core) {
  Cloud& cloud = *core.cloud;
  bool woke = false;
  {
    std::lock_guard lock(cloud.schedule_mutex);
    woke = cloud.schedule.wake(cloud.clock());
  }
  if (woke) cloud.wake.notify_one();
}

namespace cloud_sync {

namespace {

cloud::Schedule::Time due(Cloud& cloud) {
  std::lock_guard lock(cloud.schedule_mutex);
  return cloud.schedule.due();
}

// Used on the two ways through run_once that do not reach run_cloud.
void clear_requests(Cloud& cloud) {
  std::lock_guard lock(cloud.schedule_mutex);
  cloud.schedule.started();
}

// The session check in place of an exchange.
asio::awaitable<Outcome> idle_check(Core& core, cloud::Replica replica) {
  // A replica without an account has no session to ask about, so the check succeeds without
  // touching the network.
  if (!replica.oauth) co_return Outcome{};
  auto connecting = cloud_connection(core, replica);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  const bool legacy = cloud::oauth::uses_legacy_service(replica.oauth->profile);
  auto url = connection->base.join(legacy ? "v1/session" : "v2/session");
  if (!url) co_return std::unexpected(Failure{http::ErrorKind::url, std::move(url.error()), 0});
  http::Request request;
  request.url = std::move(*url);
  std::string bearer = "Bearer ";
  bearer.append(connection->token.data(), connection->token.size());
  request.headers.push_back({"Authorization", std::move(bearer), true});
  auto sending = connection->client->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto self = core.shared_from_this();
  // The permission check sees the answer before the general status test below, so its more
  // specific failure wins. It travels as an optional inside the task's result: the outer layer
  // says whether the task ran, the inner one whether the session was refused.
  auto checking = blocking::database([self, replica, answer = *response]() -> std::optional<Failure> {
    auto checked = check_sync_permission(*self, replica, answer);
    if (checked) return std::nullopt;
    return std::move(checked.error());
  });
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(cloud::operation_error(checked.error().message()));
  if (*checked) co_return std::unexpected(std::move(**checked));
  if (response->status >= 400 && response->status <= 599)
    co_return std::unexpected(http::status_error(response->status));
  if (!json::parse(response->body)) co_return std::unexpected(cloud::operation_error("The session answer is not JSON"));
  co_return Outcome{};
}

asio::awaitable<void> run_once(Core& core) {
  Cloud& cloud = *core.cloud;
  const std::string word = cloud.status();
  auto self = core.shared_from_this();
  auto reading = blocking::database([self] { return self->store().read_replica(); });
  auto read = co_await std::move(reading);
  // With a removed device, a needed sign-in, a failed read, no replica or a remote sign-out there
  // is nothing to exchange. The attempt still has to be finished, because that is what gives the
  // schedule its next due time.
  if (word == "device_removed" || word == "reauth_required" || !read || !*read || (*read)->remote_signed_out) {
    clear_requests(cloud);
    finish_cloud_attempt(core, true);
    co_return;
  }
  // A pending reset is treated like a pause: only the session is checked, and a failed check is
  // recorded as a failed attempt.
  if ((*read)->paused || (*read)->reset_to) {
    clear_requests(cloud);
    auto checking = idle_check(core, std::move(**read));
    auto checked = co_await std::move(checking);
    finish_cloud_attempt(core, checked.has_value());
    co_return;
  }
  auto running = run_cloud(core);
  co_await std::move(running);
}

// The loop holds the core only weakly and the cloud state strongly, so a sleeping task does not
// keep the core alive and can still read its schedule and clock.
asio::awaitable<void> loop(std::weak_ptr<Core> weak, std::shared_ptr<Cloud> cloud, kernel::CancellationToken cancel) {
  for (;;) {
    // Listening starts before the due time is read. A wake that lands between the two is then
    // caught by the listener, instead of being missed until the old due time.
    auto listener = cloud->wake.listen();
    cloud::Schedule::Time at;
    {
      // The strong reference lives only in this block and is gone before the sleep.
      auto core = weak.lock();
      if (!core || cancel.is_cancelled()) co_return;
      at = due(*cloud);
    }
    // An overdue run must not give a negative sleep: due at 100 with the clock at 130 gives -30,
    // which is raised to zero.
    const auto delay = std::max(at - cloud->clock(), cloud::Schedule::Duration::zero());
    // The index of the result tells which one ended first: 0 is the stop, 1 a wake, 2 the end of
    // the sleep. A wake only leads to reading the due time again; a run starts after the sleep
    // alone.
    auto waiting = cancel.cancelled_quietly() || listener.wait_quietly() || kernel::sleep(delay);
    auto woken = co_await std::move(waiting);
    if (woken.index() == 0 || cancel.is_cancelled()) co_return;
    if (woken.index() == 1) continue;
    auto core = weak.lock();
    if (!core) co_return;
    auto locking = cancel.cancelled_quietly() || cloud->command_lock.lock();
    auto locked = co_await std::move(locking);
    if (locked.index() == 0 || cancel.is_cancelled()) co_return;
    auto guard = std::move(std::get<1>(locked));
    // Waiting for the command lock can take a while, and its holder may have moved the due time
    // meanwhile. The time is therefore read again, and if it now lies ahead the loop goes back to
    // sleep, dropping the lock.
    if (due(*cloud) > cloud->clock()) continue;
    auto running = run_once(*core);
    co_await std::move(running);
  }
}

}  // namespace

// Records the result and then wakes the loop, so that a sleep begun on the old due time is
// replaced by one on the new.
void finish_cloud_attempt(Core& core, bool success) {
  Cloud& cloud = *core.cloud;
  {
    std::lock_guard lock(cloud.schedule_mutex);
    cloud.schedule.finish(cloud.clock(), success);
  }
  cloud.wake.notify_one();
}

}  // namespace cloud_sync

void start_cloud(Core& core) {
  // Every admin call passes here: a plain read keeps the flag's line shared
  // between the workers once the loop runs, where an exchange would write it.
  if (core.cloud->loop_started.load(std::memory_order_acquire) || core.cloud->loop_started.exchange(true)) return;
  auto self = core.shared_from_this();
  // The shared pointer turns into the loop's weak one here, while the cloud state and the cancel
  // token are handed over for the task to keep.
  core.tasks().spawn(cloud_sync::loop(self, core.cloud, core.cancel()));
}

}  // namespace tarno::core::service
