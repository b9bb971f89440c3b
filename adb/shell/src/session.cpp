/*
 * Runs a command on a device over one ADB stream, with or without Shell v2 framing. open_shell
 * checks the request, opens the service and spawns a detached reader that moves stream data into
 * two bounded queues. The session's methods write to the same stream, take chunks from the queues
 * and wait for an outcome published through a watch. Cancellation is a flag shared by both sides
 * and is set before the stream is closed. The reader must end both queues before it publishes the
 * outcome, because execute_with_options drains them first and waits afterwards.
 */
#include "keldaron/shell/session.hpp"

#include "tarno/kernel/channel.hpp"
#include "tarno/kernel/mutex.hpp"
#include "tarno/kernel/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/this_coro.hpp>

#include <limits>

namespace keldaron::shell::session {

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using client::AdbStream;
using client::AdbStreamError;
using codec::ShellPacketId;
using protocol::Bytes;
using PE = ShellProtocolError;

namespace {

struct CanceledTag {};
// Why the reader ended without a result. It stays apart from ShellError because the reader can
// produce just these three causes; shell_error converts them for the caller of wait().
struct TerminalError {
  std::variant<AdbStreamError, ShellProtocolError, CanceledTag> value;
};
using Outcome = std::expected<std::optional<std::uint8_t>, TerminalError>;

// The default outcome is a success without an exit code, which is also what a finished legacy
// shell reports. Waiters must therefore test finished before they look at outcome.
struct CompletionState {
  bool finished = false;
  Outcome outcome;
};

TerminalError canceled() { return {CanceledTag{}}; }
TerminalError protocol_error(ShellProtocolError e) { return {std::move(e)}; }
// Tries the two causes that carry data; what remains is CanceledTag, so the last line needs no
// test.
ShellError shell_error(const TerminalError& e) {
  if (auto* s = std::get_if<AdbStreamError>(&e.value)) return {ShellError::Stream{*s}};
  if (auto* p = std::get_if<ShellProtocolError>(&e.value)) return {ShellError::Protocol{*p}};
  return {ShellError::Canceled{}};
}

}  // namespace

namespace detail {

// The state a session shares with its reader. The stream here is a copy of the handle the reader
// owns, which lets writes and close() run while the reader is suspended in read().
struct SessionState {
  SessionState(AdbStream s, ShellOptions o, tarno::kernel::WatchReceiver<CompletionState> c,
               tarno::kernel::Receiver<Bytes> out, tarno::kernel::Receiver<Bytes> err)
      : stream(std::move(s)),
        options(o),
        completion(std::move(c)),
        stdout_rx(std::move(out)),
        stderr_rx(std::move(err)) {}
  AdbStream stream;
  ShellOptions options;
  tarno::kernel::WatchReceiver<CompletionState> completion;
  // Goes from false to true once, through cancel() or the destructor, and nothing here sets it
  // back.
  tarno::kernel::Watch<bool> cancel{false};
  // Dropped with the session: the reader stops at its next suspension.
  tarno::kernel::Watch<bool> alive{true};
  // Held across recv(), so concurrent callers of read_stdout take turns on the one receiver.
  // Standard error has its own lock, so a wait on one output does not block the other.
  tarno::kernel::Mutex stdout_lock;
  tarno::kernel::Receiver<Bytes> stdout_rx;
  tarno::kernel::Mutex stderr_lock;
  tarno::kernel::Receiver<Bytes> stderr_rx;

  std::expected<void, ShellError> ensure_not_canceled() const {
    if (cancel.borrow()) return std::unexpected(ShellError{ShellError::Canceled{}});
    return {};
  }
};

}  // namespace detail

namespace {

asio::awaitable<std::expected<void, ShellError>> send_v2_packet(const AdbStream& stream, ShellPacketId id,
                                                                std::span<const std::uint8_t> data) {
  // The stream's payload limit goes to the encoder, so an oversized packet fails here, before a
  // byte is written.
  auto packet = codec::encode_packet(id, data, stream.max_payload());
  if (!packet) co_return std::unexpected(ShellError{ShellError::Protocol{packet.error()}});
  if (auto w = co_await stream.write(std::move(*packet)); !w)
    co_return std::unexpected(ShellError{ShellError::Stream{w.error()}});
  co_return std::expected<void, ShellError>{};
}

asio::awaitable<std::expected<void, ShellError>> send_window_size(const AdbStream& stream, std::uint16_t rows,
                                                                  std::uint16_t cols) {
  if (rows == 0 || cols == 0) co_return std::unexpected(ShellError{ShellError::InvalidWindowSize{}});
  // 24 rows and 80 columns become "24x80,0x0" plus a NUL, 10 bytes in all. The NUL is part of the
  // packet's data and counts in its length.
  std::string text = std::to_string(rows) + "x" + std::to_string(cols) + ",0x0";
  text.push_back('\0');
  co_return co_await send_v2_packet(stream, ShellPacketId::WindowSize,
                                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Queues one chunk unless the session is canceled first.
asio::awaitable<std::expected<void, TerminalError>> forward_output(const tarno::kernel::Sender<Bytes>& queue,
                                                                   Bytes chunk,
                                                                   tarno::kernel::WatchReceiver<bool>& cancel) {
  if (cancel.borrow()) co_return std::unexpected(canceled());
  // While the queue is full this suspends, and the reader takes nothing more from the stream; that
  // is how a slow consumer holds the device back. A wakeup that leaves the flag false goes round
  // again, which is why chunk is passed without a move.
  for (;;) {
    // Mark first, then look: a change before the mark is caught by the borrow below, and a later
    // one wakes changed(). In the other order a cancel between the two steps would be missed.
    cancel.mark_unchanged();
    if (cancel.borrow()) co_return std::unexpected(canceled());
    auto event = co_await (queue.send(chunk) || cancel.changed());
    // A receiver that is gone drops the chunk silently.
    if (event.index() == 0) co_return std::expected<void, TerminalError>{};
    // changed() fails when the flag's owner is gone; that counts as a cancel too, since no session
    // is left to take the output.
    if (!std::get<1>(event) || cancel.borrow()) co_return std::unexpected(canceled());
  }
}

// Decodes stream chunks into packets until an Exit packet or a fault. An Exit packet is the sole
// way to succeed here.
asio::awaitable<Outcome> read_v2(const AdbStream& stream, const tarno::kernel::Sender<Bytes>& out,
                                 const tarno::kernel::Sender<Bytes>& err, tarno::kernel::WatchReceiver<bool>& cancel) {
  codec::ShellDecoder decoder;
  for (;;) {
    auto chunk = co_await stream.read();
    if (!chunk) {
      // cancel() closes the stream, which can make this read fail. The flag tells that case from a
      // real stream error.
      if (cancel.borrow()) co_return std::unexpected(canceled());
      co_return std::unexpected(TerminalError{chunk.error()});
    }
    if (!*chunk) {
      if (cancel.borrow()) co_return std::unexpected(canceled());
      // Leftover bytes are reported before the missing exit code: a stream that ends after 2 bytes
      // of a header is a truncated frame, while one that ends between packets lacks its exit code.
      if (auto f = decoder.finish(); !f) co_return std::unexpected(protocol_error(f.error()));
      co_return std::unexpected(protocol_error(PE{PE::MissingExitCode{}}));
    }
    decoder.push((*chunk)->span());
    // Chunks and packets do not line up. One chunk may hold several packets, or a part of one that
    // stays in the decoder until the next push.
    for (;;) {
      auto packet = decoder.next_packet();
      if (!packet) co_return std::unexpected(protocol_error(packet.error()));
      if (!*packet) break;
      switch ((*packet)->id) {
        case ShellPacketId::Stdout:
        case ShellPacketId::Stderr: {
          const auto& queue = (*packet)->id == ShellPacketId::Stdout ? out : err;
          if (auto f = co_await forward_output(queue, std::move((*packet)->data), cancel); !f)
            co_return std::unexpected(f.error());
          break;
        }
        case ShellPacketId::Exit:
          if ((*packet)->data.size() != 1)
            co_return std::unexpected(protocol_error(PE{PE::InvalidExitLength{(*packet)->data.size()}}));
          // Looks at bytes already pushed, so it catches data that came in the same chunk as the
          // Exit packet. The stream is not read again after an exit.
          if (decoder.buffered() > 0) co_return std::unexpected(protocol_error(PE{PE::DataAfterExit{}}));
          co_return std::optional<std::uint8_t>((*packet)->data.data()[0]);
        // Ids the decoder knows but a device may not send, such as 0 for Stdin. An unknown id like
        // 7 has already failed in next_packet().
        default:
          co_return std::unexpected(
              protocol_error(PE{PE::UnexpectedDeviceToHost{static_cast<std::uint8_t>((*packet)->id)}}));
      }
    }
  }
}

// Without framing, chunks go to the output queue as they come. Standard error cannot be told
// apart, and there is no exit code to report.
asio::awaitable<Outcome> read_legacy(const AdbStream& stream, const tarno::kernel::Sender<Bytes>& out,
                                     tarno::kernel::WatchReceiver<bool>& cancel) {
  for (;;) {
    auto chunk = co_await stream.read();
    if (!chunk) {
      if (cancel.borrow()) co_return std::unexpected(canceled());
      co_return std::unexpected(TerminalError{chunk.error()});
    }
    if (!*chunk) {
      // A cancel may also show up as a plain end of stream, which would otherwise pass for a
      // normal finish.
      if (cancel.borrow()) co_return std::unexpected(canceled());
      co_return std::optional<std::uint8_t>{};
    }
    if (auto f = co_await forward_output(out, std::move(**chunk), cancel); !f) co_return std::unexpected(f.error());
  }
}

// Returns once the watch behind the receiver has been destroyed, because changed() then fails. A
// mere change of value keeps it waiting.
asio::awaitable<void> until_released(tarno::kernel::WatchReceiver<bool> alive) {
  for (;;) {
    auto r = co_await alive.changed();
    if (!r) break;
  }
  co_return;
}

// Parameters are taken by value because this coroutine is detached and outlives open_shell. The
// senders are optional so that they can be destroyed early, which ends the queues for their
// readers.
asio::awaitable<void> reader(AdbStream stream, std::optional<tarno::kernel::Sender<Bytes>> out,
                             std::optional<tarno::kernel::Sender<Bytes>> err, tarno::kernel::WatchReceiver<bool> cancel,
                             std::shared_ptr<tarno::kernel::Watch<CompletionState>> completion, bool v2,
                             tarno::kernel::WatchReceiver<bool> alive) {
  // The lambda captures by reference, so it must stay a local of this coroutine: the frame keeps
  // both it and the captured parameters alive across the await below.
  auto body = [&]() -> asio::awaitable<Outcome> {
    if (v2) co_return co_await read_v2(stream, *out, *err, cancel);
    co_return co_await read_legacy(stream, *out, cancel);
  };
  auto event = co_await (body() || until_released(std::move(alive)));
  // A released session gets no outcome: its waiters see the reader stop.
  if (event.index() == 1) co_return;
  Outcome outcome = std::move(std::get<0>(event));
  // End the queues before closing the stream and publishing. Consumers then see the end of output
  // without waiting for the close, and an outcome is not visible while a queue is still open.
  out.reset();
  err.reset();
  auto closed = co_await stream.close();
  // A failed close replaces a success only; an earlier error, or a cancel, says more and is kept.
  if (!closed && outcome) outcome = std::unexpected(TerminalError{closed.error()});
  completion->send(CompletionState{true, std::move(outcome)});
  co_return;
}

}  // namespace

// The prefix selects the mode: Shell v2 without a PTY turns "exit 255" into "shell,v2,raw:exit
// 255". The command is appended without quoting or escaping.
std::string build_service(std::string_view command, const ShellOptions& o) {
  std::string out = o.use_shell_v2 ? (o.pty ? "shell,v2,pty:" : "shell,v2,raw:") : (o.pty ? "shell,pty:" : "shell:");
  out.append(command);
  return out;
}

// The request is checked before the service is opened, so a refused one leaves no stream behind.
// The order of the checks decides which error a request with several problems gets.
asio::awaitable<std::expected<ShellSession, ShellError>> open_shell(const client::AdbClient& client,
                                                                    std::string command, ShellOptions options) {
  if (command.find('\0') != std::string::npos) co_return std::unexpected(ShellError{ShellError::NulInCommand{}});
  if (options.use_shell_v2 && !client.supports_feature("shell_v2"))
    co_return std::unexpected(ShellError{ShellError::ShellV2Unsupported{}});
  // Applies to a legacy PTY too, although its size is not sent.
  if (options.pty && (options.rows == 0 || options.cols == 0))
    co_return std::unexpected(ShellError{ShellError::InvalidWindowSize{}});
  auto stream = co_await client.open_service(build_service(command, options));
  if (!stream) co_return std::unexpected(ShellError{ShellError::Client{stream.error()}});
  // Sent before the reader starts and before the caller has a session, so the size comes ahead of
  // stdin and resize packets.
  if (options.use_shell_v2 && options.pty) {
    if (auto sent = co_await send_window_size(*stream, options.rows, options.cols); !sent) {
      (void)co_await stream->close();
      co_return std::unexpected(sent.error());
    }
  }
  auto [out_tx, out_rx] = tarno::kernel::channel<Bytes>(kOutputQueueCapacity);
  auto [err_tx, err_rx] = tarno::kernel::channel<Bytes>(kOutputQueueCapacity);
  auto completion = std::make_shared<tarno::kernel::Watch<CompletionState>>(CompletionState{});
  // Copies the stream handle and subscribes to completion before both are moved into the reader
  // below.
  auto state = std::make_unique<detail::SessionState>(*stream, options, completion->subscribe(), std::move(out_rx),
                                                      std::move(err_rx));
  auto ex = co_await asio::this_coro::executor;
  // The reader becomes the sole owner of completion. If it ends without publishing, the watch goes
  // with it and wait() reports ReaderStopped instead of hanging.
  asio::co_spawn(ex,
                 reader(std::move(*stream), std::move(out_tx), std::move(err_tx), state->cancel.subscribe(),
                        std::move(completion), options.use_shell_v2, state->alive.subscribe()),
                 asio::detached);
  co_return ShellSession(std::move(state));
}

ShellSession::ShellSession(std::unique_ptr<detail::SessionState> state) : state_(std::move(state)) {}
ShellSession::ShellSession(ShellSession&&) noexcept = default;
// A moved-from session has no state. Otherwise the flag wakes a reader stuck on a full queue, and
// destroying the state then drops alive.
ShellSession::~ShellSession() {
  if (state_) state_->cancel.send(true);
}

const ShellOptions& ShellSession::options() const { return state_->options; }

// Takes the data by value, so the spans cut from it stay valid while writes are suspended. A
// failure part way leaves the earlier pieces sent.
asio::awaitable<std::expected<void, ShellError>> ShellSession::write_stdin(std::vector<std::uint8_t> data) const {
  auto* s = state_.get();
  if (auto ok = s->ensure_not_canceled(); !ok) co_return ok;
  if (data.empty()) co_return std::expected<void, ShellError>{};
  const std::size_t max = s->stream.max_payload();
  const std::span<const std::uint8_t> all(data);
  if (!s->options.use_shell_v2) {
    // Raw bytes are cut at the payload limit: 10 bytes with a limit of 4 go out as 4, 4 and 2.
    for (std::size_t at = 0; at < all.size(); at += max) {
      auto piece = Bytes::copy(all.subspan(at, std::min(max, all.size() - at)));
      if (auto w = co_await s->stream.write(std::move(piece)); !w)
        co_return std::unexpected(ShellError{ShellError::Stream{w.error()}});
    }
    co_return std::expected<void, ShellError>{};
  }
  // A packet needs its 5-byte header and at least one byte of data. At 5 the subtraction below
  // would give 0 and the loop would not advance; under 5 it would wrap around.
  if (max < 6) co_return std::unexpected(ShellError{ShellError::Protocol{PE{PE::PacketTooLarge{0, 1}}}});
  const std::size_t limit = max - codec::kHeaderSize;
  for (std::size_t at = 0; at < all.size(); at += limit) {
    if (auto w =
            co_await send_v2_packet(s->stream, ShellPacketId::Stdin, all.subspan(at, std::min(limit, all.size() - at)));
        !w)
      co_return w;
  }
  co_return std::expected<void, ShellError>{};
}

// End of input is a packet without data. The legacy mode has no packets, so it has no way to say
// this.
asio::awaitable<std::expected<void, ShellError>> ShellSession::close_stdin() const {
  auto* s = state_.get();
  if (auto ok = s->ensure_not_canceled(); !ok) co_return ok;
  if (!s->options.use_shell_v2)
    co_return std::unexpected(ShellError{ShellError::RequiresMode{"close_stdin", "Shell v2"}});
  co_return co_await send_v2_packet(s->stream, ShellPacketId::CloseStdin, {});
}

// The mode is checked first; a zero row or column count is then refused by send_window_size.
asio::awaitable<std::expected<void, ShellError>> ShellSession::resize(std::uint16_t rows, std::uint16_t cols) const {
  auto* s = state_.get();
  if (auto ok = s->ensure_not_canceled(); !ok) co_return ok;
  if (!s->options.use_shell_v2 || !s->options.pty)
    co_return std::unexpected(ShellError{ShellError::RequiresMode{"resize", "a Shell v2 PTY"}});
  co_return co_await send_window_size(s->stream, rows, cols);
}

// Gives no value once the reader has dropped its sender and the queue is drained. It does not look
// at the cancel flag, so chunks queued earlier can still be read.
asio::awaitable<std::optional<Bytes>> ShellSession::read_stdout() const {
  auto* s = state_.get();
  auto guard = co_await s->stdout_lock.lock();
  co_return co_await s->stdout_rx.recv();
}

asio::awaitable<std::optional<Bytes>> ShellSession::read_stderr() const {
  auto* s = state_.get();
  auto guard = co_await s->stderr_lock.lock();
  co_return co_await s->stderr_rx.recv();
}

asio::awaitable<std::expected<std::optional<std::uint8_t>, ShellError>> ShellSession::wait() const {
  // Works on its own copy of the receiver, so several callers can wait, and a later call gets the
  // same outcome again.
  auto rx = state_->completion;
  const auto finished = [](const CompletionState& c) { return c.finished; };
  auto done = co_await rx.wait_for(finished);
  if (!done) co_return std::unexpected(ShellError{ShellError::ReaderStopped{}});
  if (!done->outcome) co_return std::unexpected(shell_error(done->outcome.error()));
  // An empty optional means a legacy shell that ended normally, without an exit code.
  co_return *done->outcome;
}

asio::awaitable<std::expected<void, ShellError>> ShellSession::cancel() const {
  auto* s = state_.get();
  // Test and set happen in one step, so one caller closes the stream and later calls succeed
  // without doing anything. The flag is set before the close, so a reader woken by the close finds
  // it.
  const bool first = s->cancel.send_if_modified([](bool& v) {
    if (v) return false;
    v = true;
    return true;
  });
  if (!first) co_return std::expected<void, ShellError>{};
  if (auto c = co_await s->stream.close(); !c) co_return std::unexpected(ShellError{ShellError::Stream{c.error()}});
  co_return std::expected<void, ShellError>{};
}

// total counts both outputs together, so the limit covers their sum. A refused chunk leaves buffer
// and total as they were.
std::expected<void, ShellError> append_collected_output(std::vector<std::uint8_t>& buffer,
                                                        std::span<const std::uint8_t> chunk,
                                                        std::optional<std::size_t> limit, std::size_t& total) {
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  // Compares by subtraction because total + chunk.size() could wrap and slip under the limit; kMax
  // - total cannot.
  if (chunk.size() > kMax - total)
    return std::unexpected(ShellError{ShellError::OutputLimitExceeded{limit.value_or(kMax), kMax}});
  const std::size_t next = total + chunk.size();
  if (limit && next > *limit) return std::unexpected(ShellError{ShellError::OutputLimitExceeded{*limit, next}});
  buffer.insert(buffer.end(), chunk.begin(), chunk.end());
  total = next;
  return {};
}

asio::awaitable<std::expected<ShellOutput, ShellError>> execute_with_options(const client::AdbClient& client,
                                                                             std::string command,
                                                                             ShellOptions options) {
  auto session = co_await open_shell(client, std::move(command), options);
  if (!session) co_return std::unexpected(session.error());
  std::vector<std::uint8_t> out, err;
  std::size_t total = 0;
  bool out_open = true, err_open = true;
  // The reader ends both queues before it publishes its outcome, so once
  // both have ended every chunk was taken and the wait completes at once.
  while (out_open || err_open) {
    std::optional<Bytes> chunk;
    bool from_out;
    if (out_open && err_open) {
      // Reads both while both are open: waiting on one alone would let the other queue fill and
      // stall the reader that feeds them.
      auto event = co_await (session->read_stdout() || session->read_stderr());
      from_out = event.index() == 0;
      chunk = from_out ? std::move(std::get<0>(event)) : std::move(std::get<1>(event));
    } else {
      from_out = out_open;
      chunk = from_out ? co_await session->read_stdout() : co_await session->read_stderr();
    }
    if (!chunk) {
      (from_out ? out_open : err_open) = false;
      continue;
    }
    // One chunk past the limit cancels the session, and the output collected so far is discarded
    // with the error.
    if (auto ok = append_collected_output(from_out ? out : err, chunk->span(), options.output_limit, total); !ok) {
      (void)co_await session->cancel();
      co_return std::unexpected(ok.error());
    }
  }
  auto outcome = co_await session->wait();
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return ShellOutput{Bytes(std::move(out)), Bytes(std::move(err)), *outcome};
}

}  // namespace keldaron::shell::session
