#include "tarno/daemon/entry.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarno/core/storage/paths.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/protocol/localization.hpp"

namespace tarno::daemon {

namespace asio = boost::asio;
using protocol::Error;

namespace {

Error system_error(int code) { return Error::system(std::error_code(code, std::generic_category())); }

// Runs until SIGTERM or SIGINT; the servers are started here as they exist.
asio::awaitable<std::expected<void, Error>> serve() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM, SIGINT);
  auto dir = core::storage::data_dir();
  auto lock = lock_directory(dir);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  co_await signals.async_wait(asio::use_awaitable);
  co_return std::expected<void, Error>{};
}

}  // namespace

std::expected<Command, Error> parse_command_line(std::span<const std::string_view> args) {
  if (args.empty()) return Command::serve;
  if (args.size() == 1 && args[0] == "--clear-local-data") return Command::clear_local_data;
  return std::unexpected(Error("Usage: tarnod [--clear-local-data]"));
}

std::expected<kernel::UniqueFd, Error> lock_directory(const std::filesystem::path& data_dir) {
  if (auto made = core::storage::private_dir(data_dir); !made) return std::unexpected(Error::system(made.error()));
  kernel::UniqueFd file(::open((data_dir / "tarnod.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(system_error(errno));
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(
        system_error(errno).context(protocol::localization::message("core.the.data.directory.is.in.use.f00e4fc2")));
  return file;
}

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto outcome = [&]() -> std::expected<void, Error> {
    auto command = parse_command_line(args);
    if (!command) return std::unexpected(std::move(command.error()));
    if (*command == Command::clear_local_data) {
      auto lock = lock_directory(core::storage::data_dir());
      if (!lock) return std::unexpected(std::move(lock.error()));
      return std::unexpected(Error("The local-data clear is not available in this build"));
    }
    kernel::Runtime runtime;
    return runtime.run_until(serve());
  }();
  if (outcome) return 0;
  std::fputs(outcome.error().report().c_str(), stderr);
  return 1;
}

}  // namespace tarno::daemon
