#include "tarno/daemon/entry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarno/core/ssh/connection.hpp"
#include "tarno/core/storage/memory.hpp"
#include "tarno/core/storage/paths.hpp"
#include "tarno/daemon/local_data_clear.hpp"
#include "tarno/daemon/server.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/platform/descriptors.hpp"
#include "tarno/platform/memory.hpp"
#include "tarno/protocol/localization.hpp"

namespace tarno::daemon {

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using protocol::Error;

namespace {

using Outcome = std::expected<void, Error>;

constexpr std::chrono::seconds kDriverDrain{5};

Error system_error(int code) { return Error::system(std::error_code(code, std::generic_category())); }

asio::awaitable<void> cancel_on_signal(asio::signal_set& signals, kernel::CancellationToken stop) {
  auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) stop.cancel();
}

asio::awaitable<void> run_server(Server server, asio::signal_set& signals, std::optional<Outcome>& outcome) {
  auto run = Server::run(std::move(server));
  outcome = co_await std::move(run);
  // The listeners stay registered; later signals are caught and dropped.
  signals.cancel();
}

}  // namespace

std::expected<Command, Error> parse_command_line(std::span<const std::string_view> args) {
  if (args.empty()) return Command::serve;
  if (args.size() == 1 && args[0] == "--clear-local-data") return Command::clear_local_data;
  return std::unexpected(Error("Usage: tarnod [--clear-local-data]"));
}

std::expected<kernel::UniqueFd, Error> lock_directory(const std::filesystem::path& data_dir) {
  if (auto made = core::storage::private_dir(data_dir); !made) return std::unexpected(Error::system(made.error()));
  auto opened = core::storage::private_file(data_dir / "tarnod.lock", O_RDWR);
  if (!opened) return std::unexpected(Error::system(opened.error()));
  kernel::UniqueFd file = std::move(*opened);
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(
        system_error(errno).context(protocol::localization::message("core.the.data.directory.is.in.use.f00e4fc2")));
  return file;
}

asio::awaitable<Outcome> serve(asio::any_io_executor executor) {
  boost::system::error_code ec;
  asio::signal_set signals(co_await asio::this_coro::executor);
  if (signals.add(SIGTERM, ec); ec) co_return std::unexpected(Error(ec.message()));
  if (signals.add(SIGINT, ec); ec) co_return std::unexpected(Error(ec.message()));

  auto binding = Server::bind(executor, core::storage::data_dir());
  auto server = co_await std::move(binding);
  if (!server) co_return std::unexpected(std::move(server.error()));

  std::optional<Outcome> outcome;
  auto watch = cancel_on_signal(signals, server->shutdown());
  auto run = run_server(std::move(*server), signals, outcome);
  co_await (std::move(watch) && std::move(run));
  co_return std::move(*outcome);
}

int main(int argc, char** argv) {
  // A peer that leaves while a reply is written must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Memory of ended sessions and long lines goes back to the system.
  platform::keep_allocator_thresholds();
  (void)core::storage::use_spare_blocks();
  (void)core::storage::hold_statement_journals();
  (void)core::storage::count_no_memory();
  // Every socket, terminal and open database holds a descriptor; a desktop
  // session's soft limit is far below what the hard limit allows. Failing
  // to raise it leaves the daemon as it was started.
  (void)platform::raise_descriptor_limit();
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto outcome = [&]() -> Outcome {
    auto command = parse_command_line(args);
    if (!command) return std::unexpected(std::move(command.error()));
    if (*command == Command::clear_local_data) return clear_stopped_data(core::storage::data_dir());
    try {
      kernel::Runtime runtime;
      auto served = runtime.run_until(serve(runtime.executor()));
      // The server and the core are gone by now; SSH drivers complete on
      // the runtime's executors, so they end before it does.
      core::ssh::wait_for_drivers(kDriverDrain);
      return served;
    } catch (const std::exception& e) {
      return std::unexpected(Error(e.what()));
    }
  }();
  if (outcome) return 0;
  std::fputs(outcome.error().report().c_str(), stderr);
  return 1;
}

}  // namespace tarno::daemon
