// The serving task of an SSH terminal or execution: the start gate and the
// start-up request, then the session's control messages to the server and
// the server's messages to the session, until either side ends.
//
// The task runs on a strand of its own with a reader beside it. The reader
// alone takes the channel's messages (data, standard error, exit status,
// close) in the order the server sent them; the task alone writes, resizes
// and closes. A message taken off the channel is never raced against
// anything but the end of the terminal, so none is lost to a wake-up of
// another source.
#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarno/core/ssh/connection.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/core/ssh_terminal/openers.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/bytes.hpp"

namespace tarno::core::ssh_terminal {

// Written over the transport's channels and connections throughout.
using namespace ssh;

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using protocol::RpcError;
using terminal::Control;
using terminal::Session;

namespace {

constexpr std::uint16_t kScreenRows[] = {2, 160};
constexpr std::uint16_t kScreenCols[] = {2, 500};

ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

RpcError channel_closed() { return RpcError::localized("operation_failed", "core.terminal_profile.channel_closed"); }

struct Served {
  SessionPtr session;
  ConnectionPtr connection;
  SessionChannel channel;
  bool execution = false;
  std::optional<std::uint32_t> exit_status;  // the last one the server sent
  kernel::CancellationToken channel_ended;   // the reader saw the close or the end
  kernel::CancellationToken reader_stop;
  kernel::CancellationToken reader_done;
};

// Exec of the start-up command; a refusal shows the rejection line and
// asks for a plain shell instead.
asio::awaitable<std::expected<void, RpcError>> start_up(std::shared_ptr<Served> s, std::string command) {
  auto exec = s->channel.channel.request_exec(std::move(command));
  auto accepted = co_await std::move(exec);
  if (!accepted) co_return std::unexpected(channel_closed());
  if (*accepted) co_return std::expected<void, RpcError>{};
  s->session->push(bytes_of(kStartupRejected));
  // Whatever the server answers, the shell's output or the channel's end
  // tells the rest.
  auto shell = s->channel.channel.request_shell();
  (void)co_await std::move(shell);
  co_return std::expected<void, RpcError>{};
}

// Phase 1: false when the terminal ended before its start-up was done.
asio::awaitable<bool> run_startup(std::shared_ptr<Served> s, Startup startup) {
  const kernel::CancellationToken stop = s->session->stop;
  try {
    auto fired = co_await (stop.cancelled() || startup.gate.recv());
    if (fired.index() == 0 || !std::get<1>(fired)) co_return false;
    auto request = s->connection->operation(start_up(s, std::move(startup.command)));
    auto done = co_await (stop.cancelled() || std::move(request));
    co_return done.index() == 1 && std::get<1>(done).has_value();
  } catch (const boost::system::system_error&) {
    co_return false;
  }
}

// Output goes into the session on the connection's own thread as it is
// read, without a hop through this task; only the channel's other messages
// (exit status, close) come back here, after the data that preceded them.
ssh::Channel::DataSink output_sink(const std::shared_ptr<Served>& s) {
  // Weak: the sink may outlive the reader inside the connection until the
  // channel's next message, and must not keep the terminal alive.
  std::weak_ptr<Session> weak = s->session;
  return [weak, stop = s->reader_stop, execution = s->execution](int stream, std::string_view bytes) {
    // finish() waits for the reader, and the reader for the connection to
    // let go of this sink: nothing is pushed after the session ended.
    if (stop.is_cancelled()) return false;
    auto session = weak.lock();
    if (!session) return false;
    if (stream == 0)
      session->push(bytes_of(bytes));
    else if (execution)
      session->push_execution_stderr(bytes_of(bytes));
    else
      session->error_output.lock()->push(bytes_of(bytes));
    return true;
  };
}

asio::awaitable<void> read_channel(std::shared_ptr<Served> s) {
  const auto sink = output_sink(s);
  try {
    for (;;) {
      auto next = co_await (s->reader_stop.cancelled_quietly() || s->channel.channel.next_event(sink));
      if (next.index() == 0) break;
      auto& event = std::get<1>(next);
      if (!event || event->kind == ChannelEvent::Kind::closed) {
        s->channel_ended.cancel();
        break;
      }
      // End-of-file and signals: the close that follows ends it.
      if (event->kind == ChannelEvent::Kind::exit_status) s->exit_status = event->exit_status;
    }
  } catch (const boost::system::system_error&) {
    s->channel_ended.cancel();
  }
  s->reader_done.cancel();
}

enum class Written { done, ended };

asio::awaitable<Written> write_input(Served& s, ByteView bytes) {
  const kernel::CancellationToken stop = s.session->stop;
  try {
    auto write = asio::async_write(s.channel.channel, asio::buffer(bytes.data(), bytes.size()),
                                   asio::as_tuple(asio::use_awaitable));
    auto limited = kernel::with_timeout(kWriteLimit, std::move(write));
    auto outcome = co_await (stop.cancelled_quietly() || std::move(limited));
    if (outcome.index() == 0) co_return Written::ended;
    auto& written = std::get<1>(outcome);
    if (!written || std::get<0>(*written)) co_return Written::ended;
    co_return Written::done;
  } catch (const boost::system::system_error&) {
    co_return Written::ended;
  }
}

asio::awaitable<void> resize(Served& s, terminal::Resize size) {
  auto change = s.channel.channel.window_change(size.cols, size.rows);
  (void)co_await std::move(change);
  auto& session = *s.session;
  {
    auto info = session.info.lock();
    info->cols = size.cols;
    info->rows = size.rows;
  }
  auto recording = session.recorder.lock();
  if (*recording) (*recording)->resize(size.cols, size.rows);
  auto model = session.screen.lock();
  if (*model)
    (*model)->resize(std::clamp(size.rows, kScreenRows[0], kScreenRows[1]),
                     std::clamp(size.cols, kScreenCols[0], kScreenCols[1]));
}

// Ends the reader; its last pushes come before the end of the session.
asio::awaitable<void> finish(std::shared_ptr<Served> s) {
  s->reader_stop.cancel();
  try {
    co_await s->reader_done.cancelled();
  } catch (const boost::system::system_error&) {
  }
  std::optional<std::int32_t> code;
  if (s->exit_status) code = static_cast<std::int32_t>(*s->exit_status);
  s->session->finish(code);
}

// Wakes the serving loop's wait for the next message once the terminal
// stops or the server ends the channel, with a barrier nobody waits for: the
// loop sees why at its next turn. The loop's wait is then a single one,
// which takes one wake-up per message where a race of three waits took
// several rounds of the worker first.
asio::awaitable<void> watch_end(kernel::WeakSender<Control> control, kernel::CancellationToken stop,
                                kernel::CancellationToken ended, kernel::CancellationToken done) {
  auto fired = co_await (stop.cancelled_quietly() || ended.cancelled_quietly() || done.cancelled_quietly());
  (void)fired;
  if (done.is_cancelled()) co_return;
  auto sender = control.upgrade();
  if (!sender) co_return;
  auto [reply, unheard] = kernel::channel<std::monostate>(1);
  // A full queue needs no wake-up: the loop is busy with it.
  (void)sender->try_send(terminal::Barrier{std::move(reply)});
}

// Ends the watch of the loop on every way out of it.
struct WatchEnd {
  kernel::CancellationToken done;
  ~WatchEnd() { done.cancel(); }
};

asio::awaitable<void> serve(std::shared_ptr<Served> s, kernel::Receiver<Control> control,
                            std::optional<Startup> startup) {
  auto& session = *s->session;
  const kernel::CancellationToken stop = session.stop;
  if (startup) {
    auto starting = run_startup(s, std::move(*startup));
    if (!co_await std::move(starting)) {
      auto closing = close_channel(s->channel, kStopClose);
      (void)co_await std::move(closing);
      session.finish(std::nullopt);
      co_return;
    }
  }
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, read_channel(s), asio::detached);
  const WatchEnd watch;
  asio::co_spawn(executor, watch_end(session.control.downgrade(), stop, s->channel_ended, watch.done), asio::detached);

  for (;;) {
    if (stop.is_cancelled()) {
      auto closing = close_channel(s->channel, kStopClose);
      (void)co_await std::move(closing);
      break;
    }
    if (s->channel_ended.is_cancelled()) break;
    std::optional<Control> message;
    try {
      auto next = control.recv();
      message = co_await std::move(next);
    } catch (const boost::system::system_error&) {
      break;
    }
    if (!message) break;  // every sender is gone

    std::optional<ByteView> bytes;
    const terminal::Actor* typist = nullptr;
    if (auto* input = std::get_if<terminal::Input>(&*message)) {
      bytes = input->bytes;
    } else if (auto* actor = std::get_if<terminal::ActorInput>(&*message)) {
      bytes = actor->bytes;
      typist = &actor->actor;
    } else if (auto* transfer = std::get_if<terminal::TransferInput>(&*message)) {
      if (session.allows_transfer_input(transfer->transfer_id)) bytes = transfer->bytes;
    } else if (auto* barrier = std::get_if<terminal::Barrier>(&*message)) {
      (void)barrier->reply.try_send(std::monostate{});
    } else if (auto* size = std::get_if<terminal::Resize>(&*message)) {
      auto resizing = resize(*s, *size);
      co_await std::move(resizing);
    } else if (std::holds_alternative<terminal::Close>(*message)) {
      session.info.lock()->state = protocol::SessionState::cancel_requested;
      auto closing = close_channel(s->channel, kStopClose);
      (void)co_await std::move(closing);
      break;
    }
    if (!bytes || bytes->empty()) continue;
    auto writing = write_input(*s, *bytes);
    if (co_await std::move(writing) == Written::ended) {
      if (stop.is_cancelled()) {
        auto closing = close_channel(s->channel, kStopClose);
        (void)co_await std::move(closing);
      }
      break;
    }
    if (typist) {
      auto recording = session.recorder.lock();
      if (*recording) (*recording)->input(*typist);
    }
  }
  auto finishing = finish(s);
  co_await std::move(finishing);
}

}  // namespace

SessionPtr serve_channel(asio::any_io_executor executor, ConnectionPtr connection, SessionChannel channel,
                         bool execution, std::optional<protocol::SshTerminalProfile> profile,
                         std::optional<Startup> startup, Bytes initial_output) {
  const auto& host = connection->host();
  std::string title = profile ? profile->name : host.name;
  auto created =
      Session::create(executor, host.id, std::move(title),
                      execution ? protocol::SessionKind::execution : protocol::SessionKind::terminal, host.address);
  auto session = created.session;
  session->info.lock()->terminal_profile_id = profile ? std::optional(profile->id) : std::nullopt;
  if (!initial_output.empty()) session->push(initial_output);
  *session->ssh.lock() = connection;

  auto served = std::make_shared<Served>();
  served->session = session;
  served->connection = std::move(connection);
  served->channel = std::move(channel);
  served->execution = execution;
  asio::co_spawn(asio::make_strand(executor), serve(std::move(served), std::move(created.control), std::move(startup)),
                 asio::detached);
  return session;
}

}  // namespace tarno::core::ssh_terminal
