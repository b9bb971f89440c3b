// The MCP HTTP task and its listener's life: the task that follows the
// `mcp_enabled` setting, the start that binds 127.0.0.1 at the port of the
// port file, the server task that accepts connections until the stop, and
// the stop that lets them finish for a little while.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>

#include "../accept.hpp"
#include "../connection_tasks.hpp"
#include "connection.hpp"
#include "endpoint.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/mcp_http.hpp"
#include "tarno/daemon/mcp_http.hpp"
#include "tarno/kernel/task_scope.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/files.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::daemon::mcp_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using namespace tarno::kernel::awaitable_operators;
using namespace std::chrono_literals;
using asio::ip::tcp;
using core::service::Core;
using core::service::mcp_http::McpHttpStatus;
using protocol::Error;

namespace {

constexpr auto kStopWait = 2s;
constexpr auto kAbortedDrain = 1s;

// `pool` is the runtime's own executor, so that each connection's strand
// lands on the next worker: a strand made from this task's executor would
// run every connection through one strand.
asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<Endpoint> ep, asio::any_io_executor pool,
                            std::shared_ptr<std::atomic<bool>> ended) {
  // Set however the task ends, an abort included.
  struct MarkEnded {
    std::shared_ptr<std::atomic<bool>> flag;
    ~MarkEnded() { flag->store(true); }
  } mark{std::move(ended)};
  ConnectionTasks connections;
  AcceptPause pause("Tarno MCP listener");
  for (;;) {
    auto strand = asio::make_strand(pool);
    auto accepting = accept_connection(acceptor, strand, pause);
    auto stopped = ep->token.cancelled();
    auto raced = co_await (std::move(accepting) || std::move(stopped));
    if (raced.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(raced));
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      std::fprintf(stderr, "Tarno MCP listener: %s\n", ec.message().c_str());
      break;
    }
    // Its place is taken here, in the order the connections came.
    auto watch = std::make_shared<StopWatch>();
    const WaitingRoom::Seat seat = ep->waiting.enter(watch, strand);
    connections.spawn(strand, connection(std::move(socket), ep, std::move(watch), seat));
  }
  beast::error_code ignored;
  acceptor.close(ignored);
  if (!co_await connections.drain(kStopWait)) {
    connections.abort();
    co_await connections.drain(kAbortedDrain);
  }
}

struct Listener {
  kernel::CancellationToken token;
  std::unique_ptr<kernel::TaskScope> scope;
  // The scope counts a task until its exit has been taken, so the server
  // task says itself when it is over.
  std::shared_ptr<std::atomic<bool>> over = std::make_shared<std::atomic<bool>>(false);

  bool ended() const { return over->load(); }
};

asio::awaitable<void> stop(Listener& listener) {
  listener.token.cancel();
  auto exit = co_await kernel::with_timeout(kStopWait + kAbortedDrain + 1s, listener.scope->next_exit());
  if (!exit) {
    listener.scope->stop();
    co_await listener.scope->next_exit();
  }
}

std::expected<std::optional<std::uint16_t>, Error> read_port_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return std::nullopt;
    return std::unexpected(Error("Cannot read " + path.string()));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(Error("Cannot read " + path.string()));
  auto port = parse_port(text.str());
  if (!port) return std::unexpected(Error("The MCP port file " + path.string() + " does not hold a port"));
  return port;
}

// Created once and never replaced: a second writer finds the file there.
std::expected<void, Error> write_port_file(const fs::path& path, std::uint16_t port) {
  const fs::path temp = path.parent_path() / (".mcp-http-port." + platform::uuid_v4_string());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error("Cannot create " + temp.string()));
  const std::string text = std::to_string(port);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       platform::fsync_file(fd).has_value();
  ::close(fd);
  if (!written || !platform::rename_new(temp, path)) {
    ::unlink(temp.c_str());
    return std::unexpected(Error("Cannot write " + path.string()));
  }
  (void)platform::sync_parent(path);
  return {};
}

asio::awaitable<std::expected<Listener, Error>> start(std::shared_ptr<Core> core, asio::any_io_executor pool) {
  const fs::path port_file = core->data_dir() / "mcp-http-port";
  auto reading = core::blocking::run([port_file] { return read_port_file(port_file); });
  auto saved = co_await std::move(reading);
  if (!saved) co_return std::unexpected(std::move(saved.error()));

  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  beast::error_code ec;
  const tcp::endpoint wanted(asio::ip::make_address_v4("127.0.0.1"), saved->value_or(0));
  acceptor.open(wanted.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(Error("bind the MCP loopback port: " + ec.message()));
  const std::uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec) co_return std::unexpected(Error("bind the MCP loopback port: " + ec.message()));

  if (!*saved) {
    auto writing = core::blocking::run([port_file, port] { return write_port_file(port_file, port); });
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }

  auto checking = core::blocking::database([core] { return core->mcp_http_enabled(); });
  auto enabled = co_await std::move(checking);
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  if (!*enabled || core->stopping()) co_return std::unexpected(Error("MCP was disabled while starting"));

  auto ep = std::make_shared<Endpoint>();
  ep->host = "127.0.0.1:" + std::to_string(port);
  ep->origin = "http://" + ep->host;
  ep->token = core->cancel().child();
  ep->core = core;
  Listener listener{ep->token, std::make_unique<kernel::TaskScope>(executor)};
  listener.scope->spawn(serve(std::move(acceptor), std::move(ep), std::move(pool), listener.over));
  core::service::mcp_http::set_mcp_http_status(*core, McpHttpStatus::listening(port));
  co_return listener;
}

}  // namespace

asio::awaitable<void> run(std::shared_ptr<Core> core, asio::any_io_executor pool) {
  using core::service::mcp_http::set_mcp_http_status;
  std::optional<Listener> listener;
  bool checked = false;
  // A server that ended by itself is wanted back: a start that fails then
  // is tried again on every pass, not only after a configuration change.
  bool restarting = false;
  std::uint64_t configuration = 0;
  for (;;) {
    if (core->stopping()) {
      if (listener) co_await stop(*listener);
      set_mcp_http_status(*core, McpHttpStatus::stopped());
      co_return;
    }
    const std::uint64_t seen = core->events().versions().configuration;
    if (listener && listener->ended()) {
      listener.reset();
      checked = false;
      restarting = true;
    }
    if (!checked || seen != configuration) {
      checked = true;
      configuration = seen;
      auto reading = core::blocking::database([core] { return core->mcp_http_enabled(); });
      auto enabled = co_await std::move(reading);
      if (!enabled) {
        restarting = false;
        if (listener) co_await stop(*listener);
        listener.reset();
        set_mcp_http_status(*core, McpHttpStatus::unavailable());
        std::fprintf(stderr, "Tarno MCP settings: %s\n", enabled.error().message().c_str());
      } else if (!*enabled) {
        restarting = false;
        if (listener) co_await stop(*listener);
        listener.reset();
        set_mcp_http_status(*core, McpHttpStatus::stopped());
      } else if (!listener) {
        auto starting = start(core, pool);
        auto started = co_await std::move(starting);
        if (started) {
          listener = std::move(*started);
          restarting = false;
        } else {
          checked = !restarting;
          set_mcp_http_status(*core, McpHttpStatus::unavailable());
          std::fprintf(stderr, "Tarno MCP listener: %s\n", started.error().message().c_str());
        }
      }
    }
    // Only a configuration change can turn the server on or off: the other
    // kinds, a workspace commit on every desktop command among them, do not
    // wake this loop. A server that ended by itself is seen on the next
    // pass, at the latest when the wait's 20 seconds are up.
    auto waiting = core->events().wait_kind(core::events::ResourceKind::configuration, seen, core->cancel());
    co_await std::move(waiting);
  }
}

}  // namespace tarno::daemon::mcp_http
