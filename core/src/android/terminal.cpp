// The Android terminal: the device's Shell v2 PTY behind a terminal
// Session, and the pump between the two.
#include "tarno/core/android/terminal.hpp"

#include <atomic>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/this_coro.hpp>

#include "keldaron/client/client.hpp"
#include "keldaron/shell/session.hpp"
#include "tarno/core/android/errors.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/kernel/strand.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::android {

namespace {

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using keldaron::shell::ShellSession;
using SessionPtr = std::shared_ptr<terminal::Session>;
// How the pump ended: the shell's exit code, or none.
using Ended = std::optional<std::uint8_t>;

std::atomic<PumpFault> pump_fault{nullptr};

// The shell's output into the session until it ends, then its exit code.
asio::awaitable<Ended> output_loop(SessionPtr session, std::shared_ptr<ShellSession> shell) {
  bool out_open = true, err_open = true;
  while (out_open) {
    // A PTY merges standard error into standard output; a device that
    // still sends some is drained too, so that its queue never stops the
    // reader.
    std::optional<keldaron::protocol::Bytes> chunk;
    bool from_out = true;
    if (err_open) {
      auto event = co_await (shell->read_stdout() || shell->read_stderr());
      from_out = event.index() == 0;
      chunk = from_out ? std::move(std::get<0>(event)) : std::move(std::get<1>(event));
    } else {
      chunk = co_await shell->read_stdout();
    }
    if (!chunk) {
      (from_out ? out_open : err_open) = false;
      continue;
    }
    if (const auto fault = pump_fault.load()) fault();
    session->push_serial(chunk->span());
  }
  auto waiting = shell->wait();
  auto outcome = co_await std::move(waiting);
  if (!outcome) co_return std::nullopt;
  co_return *outcome;
}

// The session's commands, in order; ends with no exit code once the
// channel closes, at Close, or when a write or resize fails.
asio::awaitable<Ended> control_loop(SessionPtr session, kernel::Receiver<terminal::Control>& control,
                                    std::shared_ptr<ShellSession> shell) {
  for (;;) {
    auto message = co_await control.recv();
    if (!message) co_return std::nullopt;
    if (auto* input = std::get_if<terminal::Input>(&*message)) {
      auto writing = shell->write_stdin(std::move(input->bytes));
      if (auto written = co_await std::move(writing); !written) co_return std::nullopt;
    } else if (auto* attributed = std::get_if<terminal::ActorInput>(&*message)) {
      auto writing = shell->write_stdin(std::move(attributed->bytes));
      if (auto written = co_await std::move(writing); !written) co_return std::nullopt;
    } else if (auto* size = std::get_if<terminal::Resize>(&*message)) {
      auto resizing = shell->resize(size->rows, size->cols);
      if (auto resized = co_await std::move(resizing); !resized) co_return std::nullopt;
      // Recorded only once the device took the new size.
      auto info = session->info.lock();
      info->cols = size->cols;
      info->rows = size->rows;
    } else if (auto* barrier = std::get_if<terminal::Barrier>(&*message)) {
      (void)barrier->reply.try_send(std::monostate{});
    } else if (std::holds_alternative<terminal::Close>(*message)) {
      co_return std::nullopt;
    }
    // A ZMODEM transfer never starts here: this output reaches no detector.
  }
}

// A loop that throws ends the pump as one that failed. Left to `||`, which
// waits for a branch that succeeds, it would leave the terminal open with
// its output unread.
asio::awaitable<Ended> ending(asio::awaitable<Ended> loop) {
  try {
    co_return co_await std::move(loop);
  } catch (...) {
    co_return std::nullopt;
  }
}

asio::awaitable<void> pump(SessionPtr session, kernel::Receiver<terminal::Control> control,
                           std::shared_ptr<ShellSession> shell) {
  Ended code;
  try {
    auto ended = co_await (session->stop.cancelled() || ending(output_loop(session, shell)) ||
                           ending(control_loop(session, control, shell)));
    if (ended.index() == 1) code = std::get<1>(ended);
  } catch (...) {
    // Whatever ended the wait, the shell is closed and the session
    // finished: a session never finished stays open for good.
  }
  if (session->stop.is_cancelled()) code.reset();
  auto closing = kernel::with_timeout(kTerminalCloseLimit, shell->close());
  co_await std::move(closing);
  session->finish(code ? std::optional<std::int32_t>(*code) : std::nullopt);
}

constexpr std::uint16_t kFirstRows = 24;
constexpr std::uint16_t kFirstCols = 80;

asio::awaitable<std::expected<ShellSession, keldaron::shell::ShellError>> open(Client client) {
  keldaron::shell::ShellOptions options;
  options.rows = kFirstRows;
  options.cols = kFirstCols;
  options.use_shell_v2 = true;
  options.pty = true;
  auto opening = keldaron::shell::open_shell(*client, std::string(), options);
  co_return co_await std::move(opening);
}

}  // namespace

void set_pump_fault_for_testing(PumpFault fault) { pump_fault.store(fault); }

asio::awaitable<std::expected<std::shared_ptr<terminal::Session>, protocol::RpcError>> open_android_terminal(
    Client client, std::string target, std::string device_name) {
  const auto executor = kernel::unstranded(co_await asio::this_coro::executor);
  auto limited = kernel::with_timeout(kTerminalOpenLimit, open(client));
  auto opened = co_await std::move(limited);
  if (!opened) co_return std::unexpected(timed_out());
  if (!*opened) co_return std::unexpected(adb_error(opened->error()));
  auto shell = std::make_shared<ShellSession>(std::move(**opened));
  auto [session, control] = terminal::Session::create(executor, std::move(target), device_name + " \u00B7 ADB",
                                                      protocol::SessionKind::terminal, "adb");
  {
    // The session shows the size the shell was opened with.
    auto info = session->info.lock();
    info->rows = kFirstRows;
    info->cols = kFirstCols;
  }
  asio::co_spawn(kernel::own_strand(executor), pump(session, std::move(control), std::move(shell)), asio::detached);
  co_return session;
}

}  // namespace tarno::core::android
