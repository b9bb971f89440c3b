// One wire connection: the peer check, the hello, then the serving loop.
//
// Everything of a connection runs on its strand: the loop, its requests and
// its stream reads. Requests and reads are tasks of their own that leave
// their results in the connection's mailbox and wake the loop, which alone
// touches the socket; so the loop's maps need no locks, and frames are
// written strictly one after another.
#include <string.h>

#include <deque>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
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
using namespace asio::experimental::awaitable_operators;
using api::ErrorCode;
using wire::FrameKind;
using wire::Lane;

namespace {

// A finished request; no reply when it was cancelled.
struct RequestDone {
  std::uint32_t id = 0;
  Lane lane = Lane::interactive;
  std::optional<Reply> reply;
};

struct OutputEnd {};
using ReadResult = std::variant<api::TerminalOutputChunk, OutputEnd, ErrorCode>;

// A finished stream read; no result when it was cancelled.
struct ReadDone {
  std::uint32_t id = 0;
  std::optional<ReadResult> result;
};

// What the loop shares with its request and read tasks.
struct Mailbox {
  std::deque<RequestDone> requests;
  std::deque<ReadDone> reads;
  kernel::Notify wake;
  std::size_t tasks = 0;
  kernel::Notify task_ended;
};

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

// Nothing when `cancel` came first.
asio::awaitable<std::optional<ReadResult>> read_output(std::shared_ptr<core::terminal::Session> session,
                                                       std::uint64_t cursor, std::size_t most,
                                                       kernel::CancellationToken cancel) {
  for (;;) {
    if (auto result = look(*session, cursor, most)) co_return std::move(*result);
    auto waiting = session->next_output(cursor, cancel);
    if (!co_await std::move(waiting)) co_return std::nullopt;
  }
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
        random_(std::random_device{}()) {}

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whatever way the connection ends, its requests and reads stop at their
  // next suspension, and its streams give their permits back.
  ~Connection() { drop_everything(); }

  asio::awaitable<void> run() {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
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

  void drop_everything() {
    for (auto& [id, token] : requests_) token.cancel();
    for (auto& [id, stream] : streams_) stream.token.cancel();
    requests_.clear();
    streams_.clear();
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
        RequestDone done = std::move(mailbox_->requests.front());
        mailbox_->requests.pop_front();
        auto finishing = finish_request(std::move(done));
        if (!co_await std::move(finishing)) co_return;
      } else {
        const Frame current = *frame;
        frame.reset();
        auto handling = handle(current);
        if (!co_await std::move(handling)) co_return;
      }
    }
  }

  // Waits for the socket, a task's result, the daemon's stop or, while no
  // stream is open, the idle time; false when the connection is to close.
  asio::awaitable<bool> wait() {
    auto woken = mailbox_->wake.listen();
    auto waiting = woken.wait();
    auto readable = socket_.async_wait(UnixSocket::wait_read, asio::as_tuple(asio::use_awaitable));
    // Quiet: the stop loses this race on every wake-up.
    auto stopped = stop_.cancelled_quietly();
    if (streams_.empty()) {
      auto idle = kernel::sleep(kIdleTimeout);
      auto any = std::move(idle) || std::move(stopped) || std::move(waiting) || std::move(readable);
      const auto first = co_await std::move(any);
      co_return first.index() > 1;
    }
    auto any = std::move(stopped) || std::move(waiting) || std::move(readable);
    const auto first = co_await std::move(any);
    co_return first.index() != 0;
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
      const Bytes busy = failure_payload(codec_, ErrorCode::resource_limit);
      auto step = send(FrameKind::response, frame.lane, frame.id, busy);
      const bool ok = co_await std::move(step);
      co_return ok;
    }
    auto dispatched = dispatch(gateway_, *service_, codec_, frame.payload);
    if (auto* reply = std::get_if<Reply>(&dispatched)) {
      auto step = respond(frame.id, frame.lane, *reply);
      const bool ok = co_await std::move(step);
      co_return ok;
    }
    const kernel::CancellationToken token;
    requests_.emplace(frame.id, token);
    auto task = run_request(mailbox_, service_, codec_, frame.id, frame.lane,
                            std::get<PendingControl>(std::move(dispatched)), token);
    asio::co_spawn(socket_.get_executor(), std::move(task), asio::detached);
    co_return true;
  }

  asio::awaitable<bool> respond(std::uint32_t id, Lane lane, const Reply& reply) {
    auto sending = send(FrameKind::response, lane, id, reply.payload);
    if (!co_await std::move(sending)) co_return false;
    if (!reply.shutdown) co_return true;
    // The answer is out; now the core stops, and with it every connection.
    stop_.cancel();
    co_return false;
  }

  static asio::awaitable<void> run_request(std::shared_ptr<Mailbox> mailbox, std::shared_ptr<Service> service,
                                           wire::Codec codec, std::uint32_t id, Lane lane, PendingControl pending,
                                           kernel::CancellationToken token) {
    const TaskMark mark(mailbox);
    RequestDone done{id, lane, std::nullopt};
    try {
      // Not before the loop has taken in what else it has received.
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      // Cancelled before it began: nothing is queued for the terminal.
      if (!token.is_cancelled()) {
        auto running = run_control(std::move(service), codec, std::move(pending));
        auto cancelled = token.cancelled();
        auto either = std::move(cancelled) || std::move(running);
        auto outcome = co_await std::move(either);
        if (outcome.index() == 1) done.reply = std::move(std::get<1>(outcome));
      }
    } catch (const boost::system::system_error&) {
      // Aborted with the connection: nobody waits for an answer.
    }
    mailbox->requests.push_back(std::move(done));
    mailbox->wake.notify_all();
  }

  asio::awaitable<bool> finish_request(RequestDone done) {
    requests_.erase(done.id);
    if (!done.reply) co_return true;
    auto step = respond(done.id, done.lane, *done.reply);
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
    if (it == streams_.end() || it->second.token.is_cancelled()) return true;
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
      request->second.cancel();
      return true;
    }
    if (auto stream = streams_.find(frame.id); stream != streams_.end()) {
      // An armed stream goes once its read has ended.
      if (stream->second.armed) {
        stream->second.token.cancel();
      } else {
        streams_.erase(stream);
      }
    }
    return true;
  }

  // ---- Output streams ----

  void arm(std::uint32_t id, TerminalStream& stream) {
    if (stream.armed || stream.credit < wire::kCreditUnit) return;
    stream.armed = true;
    const std::size_t most = codec_ == wire::Codec::json ? kJsonChunk : kCompactChunk;
    // Output already there is taken at once, without a task.
    if (auto ready = look(*stream.session, stream.cursor, most)) {
      mailbox_->reads.push_back({id, std::move(*ready)});
      return;
    }
    auto task = run_read(mailbox_, stream.session, stream.cursor, most, stream.token, id);
    asio::co_spawn(socket_.get_executor(), std::move(task), asio::detached);
  }

  static asio::awaitable<void> run_read(std::shared_ptr<Mailbox> mailbox,
                                        std::shared_ptr<core::terminal::Session> session, std::uint64_t cursor,
                                        std::size_t most, kernel::CancellationToken token, std::uint32_t id) {
    const TaskMark mark(mailbox);
    ReadDone done{id, std::nullopt};
    try {
      auto reading = read_output(std::move(session), cursor, most, std::move(token));
      done.result = co_await std::move(reading);
    } catch (const boost::system::system_error&) {
    }
    mailbox->reads.push_back(std::move(done));
    mailbox->wake.notify_all();
  }

  asio::awaitable<bool> finish_read(ReadDone done) {
    auto it = streams_.find(done.id);
    if (it == streams_.end()) co_return true;
    TerminalStream& stream = it->second;
    stream.armed = false;
    if (stream.token.is_cancelled() || !done.result) {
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
  std::map<std::uint32_t, kernel::CancellationToken> requests_;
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
