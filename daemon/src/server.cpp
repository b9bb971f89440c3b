/*
 * Brings the daemon up on one data directory, serves its sockets until something ends the serving,
 * and takes it down in a fixed order. Binding acquires the directory lock, the two listeners and
 * the core one after another, and stops at the first error. Running consumes the bound server: it
 * starts the MCP and maintenance tasks, then accepts control and wire connections into one shared
 * set of connection tasks. The stop token or a failed accept loop leads to the same shutdown, and
 * an accept error is kept until that is complete and returned last.
 */
#include "tarno/daemon/server.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include <boost/asio/error.hpp>
#include "tarno/kernel/awaitable_operators.hpp"

#include "accept.hpp"
#include "connection_tasks.hpp"
#include "control/control_socket_backend.hpp"
#include "maintenance.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/metrics/metrics.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/stopping.hpp"
#include "tarno/daemon/control.hpp"
#include "tarno/daemon/entry.hpp"
#include "tarno/daemon/local_data_clear.hpp"
#include "tarno/daemon/mcp_http.hpp"
#include "tarno/kernel/task_scope.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tarno::kernel::awaitable_operators;
using namespace std::chrono_literals;
using core::service::Core;
using protocol::Error;

namespace {

// With 32 permits out, a 33rd wire connection is dropped as soon as it is accepted.
constexpr std::size_t kWireConnections = 32;
// How long connections may take to end by themselves before they are aborted; with the drain after
// the abort, shutdown waits at most 5 + 1 = 6 seconds for them.
constexpr auto kConnectionDrain = 5s;
constexpr auto kMcpTaskStop = 5s;
// Aborted connection tasks unwind at their next suspension; this only
// bounds a task stuck where cancellation does not reach.
constexpr auto kAbortedDrain = 1s;

using Strand = ConnectionTasks::Strand;

// Returning ends more than this loop: run waits for whichever of its parts finishes first, so an
// accept error here shuts the daemon down. `failure` tells that case from an ordinary stop.
asio::awaitable<void> accept_control(UnixAcceptor& acceptor, uid_t owner, asio::any_io_executor executor,
                                     std::shared_ptr<control::Service> service, std::shared_ptr<control::Limits> limits,
                                     ConnectionTasks& tasks, std::optional<Error>& failure) {
  AcceptPause pause("Tarno control socket");
  for (;;) {
    // A fresh strand for each connection, made before the accept and then used for its task: one
    // connection's handlers never overlap, while different connections can run in parallel.
    Strand strand = asio::make_strand(executor);
    auto [ec, socket] = co_await accept_connection(acceptor, strand, pause);
    if (ec) {
      // Cancelled by the end of the loop, not failed.
      if (ec != asio::error::operation_aborted) failure = Error(ec.message());
      co_return;
    }
    tasks.spawn(strand, control::connection(std::move(socket), owner, service, limits));
  }
}

asio::awaitable<void> accept_wire(wire_gateway::Listener& listener, asio::any_io_executor executor,
                                  std::shared_ptr<core::service::Core> core, std::shared_ptr<kernel::Semaphore> streams,
                                  std::shared_ptr<kernel::Semaphore> permits, ConnectionTasks& tasks,
                                  std::optional<Error>& failure) {
  AcceptPause pause("Tarno wire socket");
  for (;;) {
    Strand strand = asio::make_strand(executor);
    auto [ec, socket] = co_await accept_connection(listener.acceptor(), strand, pause);
    if (ec) {
      // Cancelled by the end of the loop, not failed.
      if (ec != asio::error::operation_aborted) failure = Error(ec.message());
      co_return;
    }
    // Taken without waiting, so a full house does not hold up the accept loop. The permit then
    // moves into the connection's task.
    auto permit = permits->try_acquire();
    // Over the limit the connection is closed before any frame.
    if (!permit) continue;
    tasks.spawn(strand, wire_gateway::serve_connection(std::move(socket), std::move(*permit), listener.gateway(), core,
                                                       streams));
  }
}

// Reports maintenance tasks that failed; a task that ended is not restarted.
asio::awaitable<void> watch_maintenance(kernel::TaskScope& scope, kernel::CancellationToken stop) {
  // Tasks may end one by one while the daemon serves; each exit is collected here.
  while (!scope.empty()) {
    auto exit = co_await scope.next_exit();
    if (exit == kernel::TaskExit::Failed) std::fputs("Core maintenance task panicked\n", stderr);
  }
  // Without this wait the coroutine would finish once the last maintenance task had ended, and run
  // would take that as the end of serving.
  co_await stop.cancelled();
}

}  // namespace

// The lock comes first because the later steps change the directory: they finish a pending clear
// and replace whatever lies at the socket path. File and socket work goes through blocking::run to
// keep it off the executor.
asio::awaitable<std::expected<Server, Error>> Server::bind(asio::any_io_executor executor, fs::path data_dir) {
  auto locking = core::blocking::run([data_dir] { return lock_directory(data_dir); });
  auto lock = co_await std::move(locking);
  if (!lock) co_return std::unexpected(std::move(lock.error()));

  auto clear = finish_local_data_clear(data_dir);
  if (auto cleared = co_await std::move(clear); !cleared) co_return std::unexpected(std::move(cleared.error()));

  auto binding_wire =
      core::blocking::run([executor, data_dir] { return wire_gateway::Listener::bind(executor, data_dir); });
  auto wire = co_await std::move(binding_wire);
  if (!wire) co_return std::unexpected(std::move(wire.error()));

  const fs::path control_path = data_dir / "tarnod.sock";
  auto binding_control =
      core::blocking::run([executor, control_path] { return bind_private_socket(executor, control_path); });
  auto control = co_await std::move(binding_control);
  if (!control) co_return std::unexpected(std::move(control.error()));

  auto opening = core::blocking::run([executor, data_dir] { return Core::open(data_dir, executor); });
  auto core = co_await std::move(opening);
  // No Server exists yet whose release would remove the socket file, and closing the acceptor
  // leaves the file behind, so it is unlinked by hand.
  if (!core) {
    ::unlink(control_path.c_str());
    co_return std::unexpected(std::move(core.error()));
  }
  co_return Server(std::move(executor), std::move(*lock), std::move(*wire), std::move(*control), std::move(*core));
}

Server::Server(asio::any_io_executor executor, kernel::UniqueFd lock, wire_gateway::Listener wire, BoundSocket control,
               std::shared_ptr<Core> core)
    : executor_(std::move(executor)),
      lock_(std::move(lock)),
      wire_(std::move(wire)),
      control_(std::move(control)),
      core_(std::move(core)) {}

// Moving from an optional leaves it engaged, so the listeners are exchanged for nullopt. Otherwise
// the moved-from server's destructor would still see a control socket and unlink the path the new
// server is serving.
Server::Server(Server&& other) noexcept
    : executor_(std::move(other.executor_)),
      lock_(std::move(other.lock_)),
      wire_(std::exchange(other.wire_, std::nullopt)),
      control_(std::exchange(other.control_, std::nullopt)),
      core_(std::move(other.core_)) {}

Server::~Server() { release(); }

// Runs again from the destructor after run has called it; the second pass finds everything empty
// and does nothing. The lock goes last, so that the directory stays held until the core and both
// sockets are gone.
void Server::release() {
  if (control_) ::unlink(control_->path.c_str());
  core_.reset();
  control_.reset();
  wire_.reset();
  lock_.reset();
}

// Cancelling this token ends run. Fetch it before the server is moved into run, since a moved-from
// server has no core.
kernel::CancellationToken Server::shutdown() const { return core_->cancel(); }

asio::awaitable<std::expected<void, Error>> Server::run(Server server) {
  const auto executor = server.executor_;
  auto core = server.core_;
  const kernel::CancellationToken stop = core->cancel();

  // The MCP task follows the setting from the start; it stops its listener
  // itself once the root token is cancelled.
  kernel::TaskScope mcp(executor);
  mcp.spawn(mcp_http::run(core, executor));

  // Kept apart from the MCP scope because the two end differently: these tasks are stopped
  // outright, the MCP task first gets time to finish.
  kernel::TaskScope maintenance(executor);
  maintenance.spawn(startup_recovery(core));
  maintenance.spawn(five_second_maintenance(core));
  maintenance.spawn(minute_maintenance(core));

  // Its `streams` semaphore is also given to the wire loop, so both sockets draw on one pool of
  // stream permits.
  auto limits = std::make_shared<control::Limits>();
  auto wire_permits = std::make_shared<kernel::Semaphore>(kWireConnections);
  ConnectionTasks connections;
  std::optional<Error> failure;
  {
    auto service = control::control_socket_backend(core);
    auto control_loop = accept_control(server.control_->acceptor, server.control_->owner, executor, std::move(service),
                                       limits, connections, failure);
    auto wire_loop = accept_wire(*server.wire_, executor, core, limits->streams, wire_permits, connections, failure);
    auto watch = watch_maintenance(maintenance, stop);
    auto stopped = stop.cancelled();
    // The first to finish ends the wait and cancels the others, whose accepts then report
    // operation_aborted.
    auto serving = std::move(stopped) || std::move(control_loop) || std::move(wire_loop) || std::move(watch);
    co_await std::move(serving);
  }

  // Needed when an accept loop failed: the token is then not cancelled yet, and the MCP task would
  // go on serving.
  stop.cancel();
  const auto began = std::chrono::steady_clock::now();
  auto stopping = core::service::stopping::stop_resources(*core);
  co_await std::move(stopping);
  // The time covers stop_resources alone, not the waits below.
  core->metrics.record("service.shutdown", core::metrics::micros(std::chrono::steady_clock::now() - began));

  maintenance.stop();
  // Collects exits until the scope is empty, so no maintenance task still uses the core
  // afterwards.
  while (co_await maintenance.next_exit()) {
  }
  auto mcp_exit = co_await kernel::with_timeout(kMcpTaskStop, mcp.next_exit());
  // Empty means that the time ran out; only then is the task stopped from outside and its exit
  // awaited.
  if (!mcp_exit) {
    mcp.stop();
    co_await mcp.next_exit();
  }
  if (!co_await connections.drain(kConnectionDrain)) {
    connections.abort();
    co_await connections.drain(kAbortedDrain);
  }

  // The last reference closes the core, which is blocking work.
  ::unlink(server.control_->path.c_str());
  // This local reference must go first, or the reset in the blocking call would not be the last
  // one and the core could close on the executor.
  core.reset();
  auto closing = core::blocking::run([last = std::move(server.core_)]() mutable { last.reset(); });
  co_await std::move(closing);
  // Sockets and lock are let go only after the core's reference has been dropped.
  server.release();
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, Error>{};
}

}  // namespace tarno::daemon
