/*
 * Runs one command line in a local zsh and presents it as a session. execute_local returns as soon
 * as the process has started; three tasks on one strand then carry on, one reader for each output
 * pipe and one that waits for the process. The waiter reacts to the end of the command, a stop or
 * a control message, lets the readers drain and finishes the session last. The TaskEnd objects tie
 * them together: through them the waiter learns that a reader has ended, or aborts it.
 */
#include "tarno/kernel/strand.hpp"
#include "tarno/core/terminal/local_execution.hpp"

#include <signal.h>

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarno/core/terminal/session.hpp"
#include "tarno/kernel/process.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/protocol/localization.hpp"
#include "task_end.hpp"

namespace tarno::core::terminal {

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kReadBuffer = 16'384;
constexpr auto kTermGrace = 500ms;
constexpr auto kDrainLimit = 2s;

using Pipe = asio::posix::stream_descriptor;

enum class Stream { output, error };

asio::awaitable<void> read_pipe(std::shared_ptr<Session> session, std::shared_ptr<Pipe> pipe, Stream stream,
                                kernel::CancellationToken abort) {
  Bytes buffer(kReadBuffer);
  for (;;) {
    // Index 0 of the result means that the abort came first. The error arrives as a value and not
    // as an exception, so bytes delivered along with it are still pushed before the reader ends.
    auto read = co_await (abort.cancelled() ||
                          pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)));
    if (read.index() == 0) co_return;
    const auto [error, n] = std::get<1>(read);
    if (n > 0) {
      const ByteView bytes(buffer.data(), n);
      if (stream == Stream::output)
        session->push(bytes);
      else
        session->error_output.lock()->push(bytes);
    }
    if (error) co_return;  // end of file, or a read error that ends this reader only
  }
}

asio::awaitable<void> wait_for_command(std::shared_ptr<Session> session, kernel::Child child,
                                       kernel::Receiver<Control> control, std::shared_ptr<TaskEnd> out,
                                       std::shared_ptr<TaskEnd> err) {
  // Stays empty after a stop, a control message or a failed wait; all three lead to the
  // termination below.
  std::optional<kernel::ExitStatus> status;
  try {
    auto first = co_await (child.wait() || session->stop.cancelled() || control.recv());
    if (first.index() == 0) status = std::get<0>(first);
  } catch (const boost::system::system_error&) {
  }
  if (!status) {
    session->info.lock()->state = protocol::SessionState::cancel_requested;
    (void)child.kill_group(SIGTERM);
    // The group first gets SIGTERM and kTermGrace to end by itself, then SIGKILL, after which the
    // wait has no time limit. Signalling the group reaches the children of the shell too, as long
    // as they have not left it.
    auto ended = co_await kernel::with_timeout(kTermGrace, child.wait());
    if (ended) {
      status = *ended;
    } else {
      (void)child.kill_group(SIGKILL);
      status = co_await child.wait();
    }
  }

  // A background process of the command may hold the pipes open: the code
  // of the shell still counts, and what was read so far stays.
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  // Both pipes share one deadline: if standard output takes 1.5 s, 0.5 s remain for standard
  // error. The maximum with zero keeps a passed deadline from giving a negative wait.
  const bool drained = co_await out->wait_for(kDrainLimit) &&
                       co_await err->wait_for(std::max(std::chrono::steady_clock::duration::zero(),
                                                       deadline - std::chrono::steady_clock::now()));
  if (!drained) {
    out->abort.cancel();
    err->abort.cancel();
    // Cancelling only asks the readers to end. Waiting for both makes sure that none of them
    // pushes output after the session is finished.
    co_await out->wait();
    co_await err->wait();
  }
  std::optional<std::int32_t> code;
  if (status->code) code = *status->code;
  session->finish(code);
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<Session>, protocol::Error>> execute_local(std::string cwd,
                                                                                        std::string command_line) {
  const auto executor = kernel::unstranded(co_await asio::this_coro::executor);
  kernel::ProcessOptions process;
  // The command line is one argument that zsh parses itself, so it needs no quoting here. With -l
  // the shell reads its login files first.
  process.argv = {"/bin/zsh", "-lc", std::move(command_line)};
  process.cwd = std::move(cwd);
  process.in = kernel::Stdio::null();
  process.out = kernel::Stdio::pipe();
  process.err = kernel::Stdio::pipe();
  // The group of its own is what lets wait_for_command signal the whole command without hitting
  // this process.
  process.new_process_group = true;
  auto spawned = co_await kernel::spawn_process(std::move(process));
  if (!spawned) co_return std::unexpected(protocol::Error(spawned.error().message));

  auto [session, control] =
      Session::create(executor, "local", "Local Execution", protocol::SessionKind::execution, "local");
  session->info.lock()->title_message = protocol::localization::message("core.local.execution.3590b793");

  auto strand = asio::make_strand(executor);
  // release hands the descriptor over to the stream, which closes it from then on.
  auto out_pipe = std::make_shared<Pipe>(strand, spawned->stdout_pipe().release());
  auto err_pipe = std::make_shared<Pipe>(strand, spawned->stderr_pipe().release());
  auto out = std::make_shared<TaskEnd>();
  start_task(strand, read_pipe(session, out_pipe, Stream::output, out->abort), out);
  auto err = std::make_shared<TaskEnd>();
  start_task(strand, read_pipe(session, err_pipe, Stream::error, err->abort), err);
  // Started last because it takes over the child and waits on both TaskEnd objects. It is
  // detached: its outcome shows in the session alone.
  asio::co_spawn(strand, wait_for_command(session, std::move(*spawned), std::move(control), out, err), asio::detached);
  co_return session;
}

}  // namespace tarno::core::terminal
