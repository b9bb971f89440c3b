/*
 * Takes in what a terminal writes and spreads it to a recording, a screen model, an output buffer
 * and parsers for notifications and shell state. Bytes enter through push, which lets a ZMODEM
 * controller take its share before push_text handles the rest; serial output and execution stderr
 * have shorter paths. Readers keep a cursor: they wait in next_output, which push_text,
 * push_serial and finish wake, then read from there. Shared state sits behind separate locks, so
 * where two are held at once their order matters. Output has to be pushed before finish, which
 * closes the recording and marks the end.
 */
#include "tarno/core/terminal/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/system/system_error.hpp>

#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::terminal {

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using notifications::parser::Signal;
using protocol::SessionState;

namespace {

// The constructor keeps the answer in notifies_, which gates both the parsing in push_text and the
// closing signals in finish. A terminal on a "serial:" target gets neither.
bool carries_notifications(protocol::SessionKind kind, std::string_view target) {
  return kind == protocol::SessionKind::terminal && !target.starts_with("serial:");
}

// Hands `bytes` to `record` in pieces of at most 16,384 bytes.
template <class Record>
void in_pieces(ByteView bytes, Record record) {
  // 40,000 bytes go out as 16,384, 16,384 and 7,232; empty input makes no call.
  for (std::size_t at = 0; at < bytes.size(); at += kRecordingPiece)
    record(bytes.subspan(at, std::min(kRecordingPiece, bytes.size() - at)));
}

// Runs detached and may outlive the session, so it owns copies of the id and target, and holds the
// sink weakly so that waiting does not keep it alive.
asio::awaitable<void> report_disconnect_later(std::weak_ptr<notifications::NotificationSink> hub,
                                              kernel::CancellationToken stop, std::string id, std::string target) {
  auto waited = co_await kernel::with_timeout(kDisconnectGrace, stop.cancelled());
  if (waited) co_return;  // closed in time: the closing is what happened
  if (auto sink = hub.lock()) sink->submit(id, target, runtime_signal("disconnected", "Tarno"));
}

}  // namespace

Signal runtime_signal(std::string kind, std::string title, std::string summary) {
  Signal s;
  s.source = "runtime";
  s.kind = std::move(kind);
  s.title = std::move(title);
  s.summary = std::move(summary);
  return s;
}

Session::Created Session::create(asio::any_io_executor executor, std::string target, std::string title,
                                 protocol::SessionKind kind, std::string shell_host,
                                 std::shared_ptr<stream::OutputBudget> budget) {
  protocol::SessionInfo info;
  info.id = platform::uuid_v4_string();
  info.target = std::move(target);
  info.title = std::move(title);
  info.kind = kind;
  info.state = SessionState::running;
  info.idle = false;
  info.cols = 100;
  info.rows = 30;
  // The session keeps the sending half; the receiving half goes back to the caller, who has to
  // drain it for control messages to get through.
  auto [tx, rx] = kernel::channel<Control>(kControlSlots);
  auto session = std::make_shared<Session>(Key{}, std::move(executor), std::move(info), std::move(shell_host),
                                           std::move(tx), budget);
  return {std::move(session), std::move(rx)};
}

// `first` is copied into `info`, not moved, because the id, target and kind members are read from
// it as well. Both output buffers draw on the same budget.
Session::Session(Key, asio::any_io_executor executor, protocol::SessionInfo first, std::string shell_host,
                 kernel::Sender<Control> sender, const std::shared_ptr<stream::OutputBudget>& budget)
    : control(std::move(sender)),
      info(std::in_place, first),
      output(std::in_place, stream::OutputBuffer::with_budget(stream::kStandardOutputCapacity, budget)),
      error_output(std::in_place, stream::OutputBuffer::with_budget(stream::kStandardErrorCapacity, budget)),
      shell(std::in_place, std::move(shell_host)),
      executor_(std::move(executor)),
      id_(first.id),
      target_(first.target),
      kind_(first.kind),
      notifies_(carries_notifications(first.kind, first.target)) {}

void Session::push(ByteView bytes) {
  auto controller = zmodem.copy();
  if (!controller) {
    push_text(bytes);
    return;
  }
  // What the controller returns is the part meant for display; when that is empty, push_text
  // returns at once.
  const auto display = controller->feed(bytes);
  push_text(display);
}

void Session::push_text(ByteView bytes) {
  if (bytes.empty()) return;

  if (notifies_) {
    // The parser's lock ends with this statement, so it is not held while signals are delivered
    // below.
    auto found = notifications.lock()->feed(bytes);
    if (!found.empty()) {
      // Held over the whole loop. bind_notifications takes the same lock before it empties the
      // pending list, so a signal cannot be put there just after a sink was bound and then be left
      // behind.
      auto bound = hub.lock();
      auto sink = bound->lock();
      for (auto& signal : found) {
        if (signal.reply) {
          // A reply that finds no free slot is dropped: the output path never waits.
          (void)control.try_send(Input{Bytes(signal.reply->begin(), signal.reply->end())});
        } else if (sink) {
          sink->submit(id_, target_, std::move(signal));
        } else {
          auto pending = pending_notifications.lock();
          // Once the list is full, newer signals are dropped and the earliest ones stay.
          if (pending->size() < kPendingNotificationLimit) pending->push_back(std::move(signal));
        }
      }
    }
  }

  {
    // Held across screen and buffer, so that concurrent writers reach the
    // recording, the screen and the buffer in the same order.
    auto recording = recorder.lock();
    if (*recording && (*recording)->recording()) in_pieces(bytes, [&](ByteView piece) { (*recording)->output(piece); });
    {
      auto model = screen.lock();
      if (*model) (*model)->feed(bytes);
    }
    output.lock()->push(bytes);
  }

  // Held to the end of the function, so that a concurrent push cannot overwrite a newer directory
  // or idle state in `info` with an older one. The order is shell, then info.
  auto parser = shell.lock();
  parser->feed(bytes);
  bool changed;
  {
    auto current = info.lock();
    changed = current->cwd != parser->cwd() || current->idle != parser->idle();
    current->cwd = parser->cwd();
    current->idle = parser->idle();
    // Wakes waiters even when `changed` is false: the new bytes are in the buffer already, and
    // those are what next_output waits for.
    output_changed.notify_all();
    if (changed) {
      if (auto bound = events.copy()) bound->publish_resource(events::ResourceKind::sessions);
    }
  }
}

// Goes straight to the buffer: no ZMODEM, notifications, recording, screen or shell parsing.
void Session::push_serial(ByteView bytes) {
  if (bytes.empty()) return;
  output.lock()->push(bytes);
  output_changed.notify_all();
}

// The recorder stays locked until the buffer has the bytes, which keeps both in the same order, as
// in push_text. Nothing is notified, since next_output looks only at `output`.
void Session::push_execution_stderr(ByteView bytes) {
  auto recording = recorder.lock();
  if (*recording && (*recording)->recording())
    in_pieces(bytes, [&](ByteView piece) { (*recording)->error_output(piece); });
  error_output.lock()->push(bytes);
}

void Session::submit_now(notifications::NotificationSink& sink, Signal signal) {
  sink.submit(id_, target_, std::move(signal));
}

void Session::publish_sessions() {
  if (auto bound = events.copy()) bound->publish_resource(events::ResourceKind::sessions);
}

void Session::finish(std::optional<std::int32_t> exit_code) {
  // Copied before the state is overwritten below; afterwards a requested cancel could no longer be
  // told from a lost connection.
  const protocol::SessionInfo seen = info.copy();
  const bool stop_requested = stop.is_cancelled();
  // A missing exit code does not compare equal to 0, so it counts as expected only if a stop or
  // cancel was asked for.
  const bool expected = seen.state == SessionState::cancel_requested || stop_requested || exit_code == 0;

  if (notifies_) {
    auto bound = hub.lock();
    if (auto sink = bound->lock()) {
      if (expected) {
        submit_now(*sink, runtime_signal("session_closed"));
      } else if (!exit_code && seen.remote_session_key) {
        // With a remote session key and no exit code, the closing is reported now, and a
        // disconnect follows only if `stop` is not cancelled within the grace time.
        submit_now(*sink, runtime_signal("session_closed"));
        auto later = report_disconnect_later(*bound, stop, id_, target_);
        asio::co_spawn(executor_, std::move(later), asio::detached);
      } else {
        // An exit code of 137 gives the summary "137"; no exit code gives an empty one.
        submit_now(*sink, runtime_signal("disconnected", "Tarno", exit_code ? std::to_string(*exit_code) : ""));
      }
    }
  }

  if (auto controller = zmodem.copy()) controller->cancel();

  {
    auto current = info.lock();
    current->exit_code = exit_code;
    current->state = exit_code ? SessionState::exited : SessionState::disconnected;
    current->idle = false;
  }

  // Taken only after the state has changed: hold_permits checks for the end under the info lock,
  // so its permits are either stored before this swap or released by itself.
  std::vector<kernel::Permit> released;
  std::swap(released, *permits.lock());
  released.clear();

  *finished_at.lock() = std::chrono::steady_clock::now();

  // Moved out under the lock and finished outside it. Later pushes find no recorder and skip that
  // step.
  std::unique_ptr<SessionRecorder> recording;
  std::swap(recording, *recorder.lock());
  if (recording) recording->finish(exit_code);

  // Comes after the steps above, so that whoever waits on `ended` finds the final state, the
  // permits released and the recording finished.
  ended.cancel();
  publish_sessions();
  output_changed.notify_all();
}

OutputChunk Session::read_output(std::uint64_t cursor, std::uint64_t most) {
  // The state before the read: a session pushes all its output before it
  // ends, so a read that follows the end sees everything there will be.
  // Looked at after the read, an end could hide the last output.
  const bool ended = info.lock()->ended();
  auto read = output.lock()->read(cursor, most);
  return {std::move(read.bytes), read.next, read.gap, ended};
}

OutputPiece Session::read_output_to(std::uint64_t cursor, std::uint64_t most, Bytes& out) {
  // The state before the read, as read_output looks at it.
  const bool ended = info.lock()->ended();
  // The bytes go to the caller's `out`; the result carries just their count and the new position.
  const auto read = output.lock()->read_to(cursor, most, out);
  return {read.size, read.next, read.gap, ended};
}

// True means there is something to read past `cursor` or the session has ended; false means
// `cancel` fired. With a total of 500 and a cursor of 500 it waits, and a push of 20 bytes makes
// it return true.
asio::awaitable<bool> Session::next_output(std::uint64_t cursor, kernel::CancellationToken cancel) {
  for (;;) {
    // Registered before looking, so that output pushed in between wakes it.
    auto listener = output_changed.listen();
    if (cancel.is_cancelled()) co_return false;
    // The info lock lasts to the end of the condition, so it is still held when the output lock is
    // taken. Code holding the output lock must not take info.
    if (info.lock()->ended() || output.lock()->total() > cursor) co_return true;
    // Quiet waits: the branch that loses, on every output, ends without an
    // exception. Both end false only when this wait itself is cancelled,
    // which then throws operation_aborted as any cancelled wait does.
    auto woken = listener.wait_quietly();
    auto stopped = cancel.cancelled_quietly();
    auto either = co_await (std::move(stopped) || std::move(woken));
    if (!(either.index() == 0 ? std::get<0>(either) : std::get<1>(either)))
      throw boost::system::system_error(asio::error::operation_aborted);
    // Index 0 is the cancellation. A wake is only a hint, so the loop registers again and looks
    // again.
    if (either.index() == 0) co_return false;
  }
}

void Session::hold_permits(std::vector<kernel::Permit> given) {
  // Declared outside the locked block so that the permits replaced, or those given to a session
  // already over, are released after both locks are let go.
  std::vector<kernel::Permit> previous;
  {
    auto current = info.lock();
    if (current->ended()) {
      previous = std::move(given);
    } else {
      auto held = permits.lock();
      previous = std::exchange(*held, std::move(given));
    }
  }
  previous.clear();
}

void Session::bind_notifications(const std::shared_ptr<notifications::NotificationSink>& sink) {
  auto bound = hub.lock();
  *bound = sink;
  // The hub lock is still held, so the kept signals reach the sink before newer ones from
  // push_text. Binding a null sink discards them.
  std::vector<Signal> kept;
  std::swap(kept, *pending_notifications.lock());
  if (!sink) return;
  for (auto& signal : kept) sink->submit(id_, target_, std::move(signal));
}

void Session::bind_shell_history_token(std::optional<std::string> token) {
  shell.lock()->bind_history_token(std::move(token));
}

std::optional<stream::ShellHistory> Session::shell_history_source() { return shell.lock()->history(); }

bool Session::shell_command_running() { return shell.lock()->command_running(); }

// Without a controller no transfer id is allowed.
bool Session::allows_transfer_input(std::string_view transfer_id) {
  auto controller = zmodem.copy();
  return controller && controller->allows_outgoing(transfer_id);
}

}  // namespace tarno::core::terminal
