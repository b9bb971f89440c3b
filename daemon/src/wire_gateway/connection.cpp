// One wire connection: the peer check, the hello, then the serving loop.
//
// Everything of a connection runs on its strand: the loop, its requests and
// its stream reads. The loop alone touches the socket, so its maps need no
// locks and frames are written strictly one after another. A request whose
// control is queued without waiting, as almost all are, is answered by the
// loop at once; one that has to wait, and every stream read that waits for
// output, goes on as a task of its own that leaves its result in the
// connection's mailbox and rings the loop's bell.
#include <string.h>

#include <deque>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/writer.hpp"
#include "dispatch.hpp"
#include "tarno/api/encoding.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/kernel/notify.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/wire/hello.hpp"

namespace tarno::daemon::wire_gateway {

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using api::ErrorCode;
using wire::FrameKind;
using wire::Lane;

// The output a stream is waiting for, shared by the stream and its read task.
struct OutputWatch {
  boost::asio::cancellation_signal signal;  // ends the read task
  bool finished = false;
};

namespace {

// A request that answered later, through the mailbox.
struct RequestDone {
  std::uint32_t id = 0;
  Lane lane = Lane::interactive;
};

struct OutputEnd {};
using ReadResult = std::variant<api::TerminalOutputChunk, OutputEnd, ErrorCode>;

// A finished stream read; no result when it was cancelled.
struct ReadDone {
  std::uint32_t id = 0;
  std::optional<ReadResult> result;
};

// Wakes the serving loop: a wait returns once the bell has rung since the
// last one. Used on the connection's strand only, cancellation included.
class Bell {
 public:
  // True when the bell has rung since the last wait, which then need not wait.
  bool take() { return std::exchange(rung_, false); }

  void ring() {
    if (!waiter_) {
      rung_ = true;
      return;
    }
    finish({});
  }

  template <class Token>
  auto wait(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          executor_ = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          auto slot = asio::get_associated_cancellation_slot(handler);
          // Boost 1.81's any_completion_handler move assignment recurses
          // without end; the handler is only ever move-constructed.
          waiter_.emplace(std::move(handler));
          if (std::exchange(rung_, false)) return finish({});
          if (slot.is_connected()) {
            slot.assign([this](asio::cancellation_type type) {
              if (type != asio::cancellation_type::none && waiter_) finish(asio::error::operation_aborted);
            });
          }
        },
        token);
  }

 private:
  void finish(boost::system::error_code ec) {
    asio::any_completion_handler<void(boost::system::error_code)> handler(std::move(*waiter_));
    waiter_.reset();
    auto executor = std::move(executor_);
    executor_ = {};
    asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  }

  bool rung_ = false;
  std::optional<asio::any_completion_handler<void(boost::system::error_code)>> waiter_;
  asio::any_io_executor executor_;
};

// What the loop shares with its tasks, and with the handlers of its socket
// wait and idle timer, which may run after the connection is gone.
struct Mailbox {
  std::deque<RequestDone> requests;
  std::deque<ReadDone> reads;
  Bell bell;
  bool watching = false;  // a wait for the socket is out
  bool idle_due = false;  // the idle timer went off
  std::size_t tasks = 0;
  kernel::Notify task_ended;
};

// One request of the connection, from its frame until its answer.
struct RequestState {
  asio::cancellation_signal signal;  // stops its task
  std::optional<Reply> reply;
  bool started = false;
  bool finished = false;
  bool detached = false;  // the loop went on: the answer comes by the mailbox
  bool cancelled = false;
};

// A request waiting for the frames received with it: its control to queue,
// or its answer, which waits for the answers of the requests before it.
struct Queued {
  std::uint32_t id = 0;
  Lane lane = Lane::interactive;
  std::variant<Reply, PendingControl> work;
};

// The completion of a task bound to a cancellation signal held by `owner`:
// it keeps the signal alive until the task has ended.
template <class Owner>
auto keep(std::shared_ptr<Owner> owner) {
  return [owner = std::move(owner)](std::exception_ptr) {};
}

// Counts a task of the connection while it lives.
class TaskMark {
 public:
  explicit TaskMark(std::shared_ptr<Mailbox> mailbox) : mailbox_(std::move(mailbox)) { ++mailbox_->tasks; }
  ~TaskMark() {
    --mailbox_->tasks;
    mailbox_->task_ended.notify_all();
  }
  TaskMark(const TaskMark&) = delete;
  TaskMark& operator=(const TaskMark&) = delete;

 private:
  std::shared_ptr<Mailbox> mailbox_;
};

// Overwrites a credential before its storage goes.
class Scrub {
 public:
  explicit Scrub(std::string& text) : text_(text) {}
  ~Scrub() { ::explicit_bzero(text_.data(), text_.size()); }
  Scrub(const Scrub&) = delete;
  Scrub& operator=(const Scrub&) = delete;

 private:
  std::string& text_;
};

// Reads until one whole frame is buffered; nothing at the end of the stream.
asio::awaitable<std::expected<std::optional<wire::Frame>, wire::Error>> first_frame(UnixSocket& socket,
                                                                                    wire::FrameDecoder& decoder) {
  for (;;) {
    auto next = decoder.next();
    if (!next || *next) co_return next;
    auto room = decoder.prepare(4096);
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(room.data(), room.size()), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::optional<wire::Frame>();
    if (ec) co_return std::unexpected(wire::invalid(ec.message()));
    decoder.commit(n);
  }
}

// The codec agreed on, or nothing when the connection is to be closed (a
// refused hello, a frame that is not one, a failed reply).
asio::awaitable<std::optional<wire::Codec>> handshake(UnixSocket& socket, wire::FrameDecoder& decoder,
                                                      Service& service) {
  auto reading = first_frame(socket, decoder);
  auto frame = co_await std::move(reading);
  if (!frame || !*frame) co_return std::nullopt;
  const wire::Frame& first = **frame;
  if (first.kind != FrameKind::hello || first.lane != Lane::interactive || first.id != 0) co_return std::nullopt;

  // Whatever codec the hello names, the hello itself is compact.
  auto hello = wire::decode_client_hello(first.payload);
  decoder.wipe_consumed();
  if (!hello) co_return std::nullopt;
  const Scrub scrub(hello->credential);

  wire::HelloReply reply = wire::HelloReply::permission_denied;
  // A wrong credential learns nothing about the hello.
  if (service.admin_token_matches(hello->credential)) {
    auto compatible = hello->hello.is_compatible();
    if (!compatible) co_return std::nullopt;
    reply = *compatible ? wire::HelloReply::accepted : wire::HelloReply::version_mismatch;
  }
  Bytes out;
  const Bytes payload = wire::encode_hello_reply(reply);
  if (!wire::encode_frame({FrameKind::hello, Lane::interactive, 0, payload}, out)) co_return std::nullopt;
  auto writing = control::write_all(socket, ByteView(out), kFrameWriteTimeout);
  const bool sent = co_await std::move(writing);
  if (!sent || reply != wire::HelloReply::accepted) co_return std::nullopt;
  co_return hello->hello.codec;
}

// The next output of a stream: a chunk, the end of a session that has ended
// and whose output is all read, or nothing yet.
std::optional<ReadResult> look(core::terminal::Session& session, std::uint64_t cursor, std::size_t most) {
  auto read = session.read_output(cursor, most);
  if (!read.bytes.empty() || read.gap) return api::TerminalOutputChunk{read.next, read.gap, std::move(read.bytes)};
  if (read.ended) return OutputEnd{};
  return std::nullopt;
}

class Connection {
 public:
  Connection(UnixSocket& socket, wire::FrameDecoder& decoder, wire::Codec codec, Gateway& gateway,
             std::shared_ptr<Service> service, std::shared_ptr<kernel::Semaphore> streams)
      : socket_(socket),
        decoder_(decoder),
        codec_(codec),
        gateway_(gateway),
        service_(std::move(service)),
        stream_permits_(std::move(streams)),
        stop_(service_->stop_token()),
        mailbox_(std::make_shared<Mailbox>()),
        stop_watch_(std::make_shared<asio::cancellation_signal>()),
        idle_(socket.get_executor()),
        random_(std::random_device{}()) {}

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whatever way the connection ends, its requests and reads stop at their
  // next suspension, and its streams give their permits back.
  ~Connection() { drop_everything(); }

  asio::awaitable<void> run() {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    asio::co_spawn(socket_.get_executor(), watch_stop(mailbox_, stop_),
                   asio::bind_cancellation_slot(stop_watch_->slot(), keep(stop_watch_)));
    arm_idle(std::chrono::steady_clock::now() + kIdleTimeout);
    auto serving = serve();
    co_await std::move(serving);
    drop_everything();
    // The tasks hold the core; the connection is over only when they are.
    while (mailbox_->tasks != 0) {
      auto ended = mailbox_->task_ended.listen();
      co_await ended.wait();
    }
  }

 private:
  using Frame = wire::Frame;
  using Clock = std::chrono::steady_clock;

  void drop_everything() {
    for (auto& [id, request] : requests_) {
      request->cancelled = true;
      if (request->started && !request->finished) request->signal.emit(asio::cancellation_type::terminal);
    }
    for (auto& [id, stream] : streams_) stop_watch(stream);
    requests_.clear();
    queued_.clear();
    streams_.clear();
    if (!stopped_watching_) {
      stopped_watching_ = true;
      stop_watch_->emit(asio::cancellation_type::terminal);
    }
    boost::system::error_code ec;
    idle_.cancel();
    socket_.cancel(ec);
  }

  // The loop; returning closes the connection.
  asio::awaitable<void> serve() {
    std::optional<Frame> frame;
    for (;;) {
      if (stop_.is_cancelled()) co_return;
      if (!frame) {
        auto next = decoder_.next();
        if (!next) co_return;
        frame = *next;
      }
      // The socket is looked at on every round, so that a busy stream does
      // not hold back what the client sends.
      if (!frame) {
        auto room = decoder_.prepare(wire::kMaxFrame);
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(room.data(), room.size()), ec);
        if (!ec) {
          decoder_.commit(n);
          continue;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return;
        // Everything received so far is taken in: the requests of it start,
        // so that a cancel sent right behind a request finds it unqueued.
        if (!queued_.empty()) {
          auto starting = start_queued();
          if (!co_await std::move(starting)) co_return;
          continue;
        }
      }

      const bool reads = !mailbox_->reads.empty();
      const bool requests = !mailbox_->requests.empty();
      const int ready = int{reads} + int{requests} + int{frame.has_value()};
      if (ready == 0) {
        auto waiting = wait();
        if (!co_await std::move(waiting)) co_return;
        continue;
      }
      // Ready sources take turns at random, so that none starves the others.
      int pick = ready == 1 ? 0 : static_cast<int>(random_() % static_cast<unsigned>(ready));
      if (reads && pick-- == 0) {
        ReadDone done = std::move(mailbox_->reads.front());
        mailbox_->reads.pop_front();
        auto finishing = finish_read(std::move(done));
        if (!co_await std::move(finishing)) co_return;
      } else if (requests && pick-- == 0) {
        const RequestDone done = mailbox_->requests.front();
        mailbox_->requests.pop_front();
        auto finishing = finish_request(done);
        if (!co_await std::move(finishing)) co_return;
      } else {
        const Frame current = *frame;
        frame.reset();
        auto handling = handle(current);
        if (!co_await std::move(handling)) co_return;
      }
    }
  }

  // Waits for the bell: the socket, a task's result, the daemon's stop or
  // the idle timer. False when the connection is to close: cancelled, or no
  // stream was open and nothing came for the idle time.
  asio::awaitable<bool> wait() {
    watch_socket();
    const bool idle_counts = streams_.empty();
    const auto since = Clock::now();
    if (!mailbox_->bell.take()) {
      auto ringing = mailbox_->bell.wait(asio::as_tuple(asio::use_awaitable));
      auto [ec] = co_await std::move(ringing);
      if (ec) co_return false;
    }
    if (std::exchange(mailbox_->idle_due, false)) {
      const auto now = Clock::now();
      if (idle_counts && now - since >= kIdleTimeout) co_return false;
      arm_idle((idle_counts ? since : now) + kIdleTimeout);
    }
    co_return true;
  }

  // One wait for the socket at a time; it rings the bell however it ends.
  void watch_socket() {
    if (mailbox_->watching) return;
    mailbox_->watching = true;
    socket_.async_wait(UnixSocket::wait_read, [mailbox = mailbox_](boost::system::error_code) {
      mailbox->watching = false;
      mailbox->bell.ring();
    });
  }

  // One timer for the connection's life, set again only when it goes off.
  void arm_idle(Clock::time_point at) {
    idle_.expires_at(at);
    idle_.async_wait([mailbox = mailbox_](boost::system::error_code ec) {
      if (ec) return;
      mailbox->idle_due = true;
      mailbox->bell.ring();
    });
  }

  static asio::awaitable<void> watch_stop(std::shared_ptr<Mailbox> mailbox, kernel::CancellationToken stop) {
    const TaskMark mark(mailbox);
    // Quiet: at the connection's end the wait is cancelled, not the token.
    auto stopped = stop.cancelled_quietly();
    if (co_await std::move(stopped)) mailbox->bell.ring();
  }

  // ---- Writing ----

  asio::awaitable<bool> write() {
    auto writing = control::write_all(socket_, ByteView(out_), kFrameWriteTimeout);
    const bool written = co_await std::move(writing);
    co_return written;
  }

  asio::awaitable<bool> send(FrameKind kind, Lane lane, std::uint32_t id, ByteView payload) {
    out_.clear();
    if (!wire::encode_frame({kind, lane, id, payload}, out_)) co_return false;
    auto step = write();
    const bool ok = co_await std::move(step);
    co_return ok;
  }

  // A data frame with the chunk encoded straight behind the header.
  asio::awaitable<bool> send_chunk(std::uint32_t id, const api::TerminalOutputChunk& chunk) {
    out_.clear();
    const std::size_t start = wire::begin_frame(out_);
    wire::encode(codec_, chunk, out_);
    if (!wire::end_frame(out_, start, FrameKind::data, Lane::interactive, id)) co_return false;
    auto step = write();
    const bool ok = co_await std::move(step);
    co_return ok;
  }

  // ---- Received frames; false closes the connection ----

  asio::awaitable<bool> handle(const Frame& frame) {
    if (frame.kind == FrameKind::credit) co_return on_credit(frame);
    if (frame.kind == FrameKind::cancel) co_return on_cancel(frame);
    if (frame.kind != FrameKind::request && frame.kind != FrameKind::open) co_return false;
    auto step = frame.kind == FrameKind::request ? on_request(frame) : on_open(frame);
    const bool ok = co_await std::move(step);
    co_return ok;
  }

  bool id_in_use(std::uint32_t id) const { return id == 0 || requests_.contains(id) || streams_.contains(id); }

  asio::awaitable<bool> on_request(const Frame& frame) {
    if (id_in_use(frame.id)) co_return false;
    if (requests_.size() >= kRequestsPerConnection) {
      Reply busy{failure_payload(codec_, ErrorCode::resource_limit), false};
      auto step = answer_in_turn(frame.id, frame.lane, std::move(busy));
      const bool ok = co_await std::move(step);
      co_return ok;
    }
    auto dispatched = dispatch(gateway_, *service_, codec_, frame.payload);
    if (auto* reply = std::get_if<Reply>(&dispatched)) {
      auto step = answer_in_turn(frame.id, frame.lane, std::move(*reply));
      const bool ok = co_await std::move(step);
      co_return ok;
    }
    requests_.emplace(frame.id, std::make_shared<RequestState>());
    queued_.push_back({frame.id, frame.lane, std::move(dispatched)});
    co_return true;
  }

  // An answer known at once goes out now, or behind the queued requests.
  // Its id is free again at once, as when it goes out now.
  asio::awaitable<bool> answer_in_turn(std::uint32_t id, Lane lane, Reply reply) {
    if (!queued_.empty()) {
      queued_.push_back({id, lane, std::move(reply)});
      co_return true;
    }
    auto step = respond(id, lane, reply);
    const bool ok = co_await std::move(step);
    co_return ok;
  }

  asio::awaitable<bool> respond(std::uint32_t id, Lane lane, const Reply& reply) {
    auto sending = send(FrameKind::response, lane, id, reply.payload);
    if (!co_await std::move(sending)) co_return false;
    if (!reply.shutdown) co_return true;
    // The answer is out; now the core stops, and with it every connection.
    stop_.cancel();
    co_return false;
  }

  // Starts the queued requests in the order they came. The task of one runs
  // here until it first has to wait; one that did not is answered at once,
  // so the answers that need no waiting keep the order of their requests.
  asio::awaitable<bool> start_queued() {
    while (!queued_.empty()) {
      Queued next = std::move(queued_.front());
      queued_.pop_front();
      if (auto* reply = std::get_if<Reply>(&next.work)) {
        auto step = respond(next.id, next.lane, *reply);
        if (!co_await std::move(step)) co_return false;
        continue;
      }
      auto it = requests_.find(next.id);
      if (it == requests_.end()) continue;
      const std::shared_ptr<RequestState> state = it->second;
      // Cancelled before it began: nothing is queued for the terminal.
      if (state->cancelled) {
        requests_.erase(it);
        continue;
      }
      state->started = true;
      asio::co_spawn(socket_.get_executor(),
                     run_request(mailbox_, service_, codec_, next.id, next.lane,
                                 std::get<PendingControl>(std::move(next.work)), state),
                     asio::bind_cancellation_slot(state->signal.slot(), keep(state)));
      if (!state->finished) {
        state->detached = true;
        continue;
      }
      requests_.erase(next.id);
      if (!state->reply) continue;
      // The control went to the terminal's task, woken on this worker; it
      // runs first, so that typed bytes are on their way before the answer.
      co_await asio::post(socket_.get_executor(), asio::use_awaitable);
      auto step = respond(next.id, next.lane, *state->reply);
      if (!co_await std::move(step)) co_return false;
    }
    co_return true;
  }

  static asio::awaitable<void> run_request(std::shared_ptr<Mailbox> mailbox, std::shared_ptr<Service> service,
                                           wire::Codec codec, std::uint32_t id, Lane lane, PendingControl pending,
                                           std::shared_ptr<RequestState> state) {
    const TaskMark mark(mailbox);
    try {
      auto running = run_control(std::move(service), codec, std::move(pending));
      auto reply = co_await std::move(running);
      if (!state->cancelled) state->reply = std::move(reply);
    } catch (const boost::system::system_error&) {
      // Cancelled, or aborted with the connection: nobody waits for an answer.
    }
    state->finished = true;
    if (!state->detached) co_return;
    mailbox->requests.push_back({id, lane});
    mailbox->bell.ring();
  }

  asio::awaitable<bool> finish_request(RequestDone done) {
    auto it = requests_.find(done.id);
    if (it == requests_.end()) co_return true;
    const std::shared_ptr<RequestState> state = std::move(it->second);
    requests_.erase(it);
    if (!state->reply || state->cancelled) co_return true;
    auto step = respond(done.id, done.lane, *state->reply);
    const bool ok = co_await std::move(step);
    co_return ok;
  }

  asio::awaitable<bool> on_open(const Frame& frame) {
    if (id_in_use(frame.id)) co_return false;
    auto opened = open_output(gateway_, *service_, codec_, frame, *stream_permits_);
    if (!opened) {
      const Bytes refusal = failure_payload(codec_, opened.error());
      auto step = send(FrameKind::close, Lane::interactive, frame.id, refusal);
      const bool ok = co_await std::move(step);
      co_return ok;
    }
    streams_.emplace(frame.id, std::move(*opened));
    const ByteView accepted;
    auto step = send(FrameKind::open, Lane::interactive, frame.id, accepted);
    const bool ok = co_await std::move(step);
    co_return ok;
  }

  bool on_credit(const Frame& frame) {
    if (frame.lane != Lane::interactive || frame.id == 0) return false;
    const auto credit = wire::read_credit(frame.payload);
    if (!credit || *credit == 0 || *credit % wire::kCreditUnit != 0) return false;
    auto it = streams_.find(frame.id);
    if (it == streams_.end() || it->second.cancelled) return true;
    TerminalStream& stream = it->second;
    if (*credit > stream.limit - stream.credit) return false;
    stream.credit += *credit;
    arm(frame.id, stream);
    return true;
  }

  bool on_cancel(const Frame& frame) {
    if (frame.id == 0 || !frame.payload.empty()) return false;
    if (auto request = requests_.find(frame.id); request != requests_.end()) {
      // It ends without an answer; its id stays taken until it has.
      RequestState& state = *request->second;
      state.cancelled = true;
      if (state.started && !state.finished) state.signal.emit(asio::cancellation_type::terminal);
      return true;
    }
    if (auto stream = streams_.find(frame.id); stream != streams_.end()) {
      // An armed stream goes once its read has ended.
      if (stream->second.armed) {
        stream->second.cancelled = true;
        stop_watch(stream->second);
      } else {
        streams_.erase(stream);
      }
    }
    return true;
  }

  // ---- Output streams ----

  static void stop_watch(TerminalStream& stream) {
    if (stream.watch && !stream.watch->finished) stream.watch->signal.emit(asio::cancellation_type::terminal);
  }

  void arm(std::uint32_t id, TerminalStream& stream) {
    if (stream.armed || stream.credit < wire::kCreditUnit) return;
    stream.armed = true;
    const std::size_t most = codec_ == wire::Codec::json ? kJsonChunk : kCompactChunk;
    // Output already there is taken at once, without a task.
    if (auto ready = look(*stream.session, stream.cursor, most)) {
      mailbox_->reads.push_back({id, std::move(*ready)});
      return;
    }
    stream.watch = std::make_shared<OutputWatch>();
    asio::co_spawn(socket_.get_executor(), run_read(mailbox_, stream.session, stream.cursor, most, stream.watch, id),
                   asio::bind_cancellation_slot(stream.watch->signal.slot(), keep(stream.watch)));
  }

  // Waits for output past `cursor` or the session's end; nothing when the
  // watch is cancelled.
  static asio::awaitable<void> run_read(std::shared_ptr<Mailbox> mailbox,
                                        std::shared_ptr<core::terminal::Session> session, std::uint64_t cursor,
                                        std::size_t most, std::shared_ptr<OutputWatch> watch, std::uint32_t id) {
    const TaskMark mark(mailbox);
    ReadDone done{id, std::nullopt};
    for (;;) {
      // Registered before looking, so that output pushed in between wakes it.
      auto listener = session->output_changed.listen();
      if (auto result = look(*session, cursor, most)) {
        done.result = std::move(*result);
        break;
      }
      auto woken = listener.wait_quietly();
      if (!co_await std::move(woken)) break;
    }
    watch->finished = true;
    mailbox->reads.push_back(std::move(done));
    mailbox->bell.ring();
  }

  asio::awaitable<bool> finish_read(ReadDone done) {
    auto it = streams_.find(done.id);
    if (it == streams_.end()) co_return true;
    TerminalStream& stream = it->second;
    stream.armed = false;
    stream.watch.reset();
    if (stream.cancelled || !done.result) {
      streams_.erase(it);
      co_return true;
    }
    if (auto* chunk = std::get_if<api::TerminalOutputChunk>(&*done.result)) {
      // Every chunk costs a whole unit, whatever its size.
      stream.credit -= wire::kCreditUnit;
      stream.cursor = chunk->cursor;
      auto sending = send_chunk(done.id, *chunk);
      if (!co_await std::move(sending)) co_return false;
      // Only the loop changes the map, and it was writing meanwhile.
      arm(done.id, stream);
      co_return true;
    }
    streams_.erase(it);
    Bytes outcome;
    if (std::holds_alternative<OutputEnd>(*done.result)) {
      outcome = wire::encode(codec_, api::Outcome<api::ControlAck>(api::ControlAck{}));
    } else {
      outcome = failure_payload(codec_, std::get<ErrorCode>(*done.result));
    }
    auto step = send(FrameKind::close, Lane::interactive, done.id, outcome);
    const bool ok = co_await std::move(step);
    co_return ok;
  }

  UnixSocket& socket_;
  wire::FrameDecoder& decoder_;
  const wire::Codec codec_;
  Gateway& gateway_;
  const std::shared_ptr<Service> service_;
  const std::shared_ptr<kernel::Semaphore> stream_permits_;
  const kernel::CancellationToken stop_;
  const std::shared_ptr<Mailbox> mailbox_;
  const std::shared_ptr<asio::cancellation_signal> stop_watch_;
  bool stopped_watching_ = false;
  asio::steady_timer idle_;
  std::map<std::uint32_t, std::shared_ptr<RequestState>> requests_;
  std::deque<Queued> queued_;
  std::map<std::uint32_t, TerminalStream> streams_;
  Bytes out_;
  std::minstd_rand random_;
};

}  // namespace

asio::awaitable<void> serve(UnixSocket socket, kernel::Permit permit, std::shared_ptr<Gateway> gateway,
                            std::shared_ptr<Service> service, std::shared_ptr<kernel::Semaphore> streams) {
  const kernel::Permit held = std::move(permit);
  // Nobody but the socket's owner gets a single byte, or has one read.
  const auto uid = peer_uid(socket.native_handle());
  if (!uid || *uid != gateway->owner()) co_return;

  wire::FrameDecoder decoder;
  const kernel::CancellationToken stop = service->stop_token();
  auto greeting = handshake(socket, decoder, *service);
  auto timed = kernel::with_timeout(kHandshakeTimeout, std::move(greeting));
  auto stopped = stop.cancelled();
  auto either = std::move(stopped) || std::move(timed);
  auto first = co_await std::move(either);
  if (first.index() == 0) co_return;
  const auto& agreed = std::get<1>(first);
  if (!agreed || !*agreed) co_return;

  Connection connection(socket, decoder, **agreed, *gateway, std::move(service), std::move(streams));
  auto running = connection.run();
  co_await std::move(running);
}

}  // namespace tarno::daemon::wire_gateway
