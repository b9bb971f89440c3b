#include "tarno/daemon/control.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "line_buffer.hpp"
#include "line_reader.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/json/record.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/memory.hpp"
#include "writer.hpp"

namespace tarno::daemon::control {

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using protocol::Request;
using protocol::Response;
using protocol::RpcError;
using wire::OutputKind;

namespace {

// A reply buffer that once held a huge reply is not kept for the next one.
constexpr std::size_t kKeptLineCapacity = 1 << 20;
// How long a connection may wait for its next line before the mapping kept
// from a long one is given back.
constexpr std::chrono::seconds kIdleRelease{2};

RpcError refusal(std::string_view code, std::string_view key) { return RpcError::localized(code, key); }

// Methods whose success hands bytes to a terminal's own task.
bool hands_input_on(std::string_view method) { return method == "terminal.input" || method == "terminal.submit"; }

// Whether a connection handled a line of a megabyte or more either way: the
// request and the answer it read or built then took many blocks of the
// allocator, freed once the connection is done with them.
bool large_line(std::size_t bytes) { return bytes > kKeptLineCapacity; }

// Writes the reply line from the connection's own buffer, which keeps its
// size from one reply to the next (a huge one is let go afterwards).
asio::awaitable<bool> reply(UnixSocket& socket, Service& service, std::size_t request_bytes, const Response& response,
                            std::string& buffer, bool& large) {
  protocol::write_response_line(buffer, response);
  large = large || large_line(buffer.size());
  const bool written = co_await write_all(socket, buffer, kReplyTimeout);
  if (written) service.count_line(request_bytes, buffer.size());
  if (buffer.capacity() > kKeptLineCapacity) buffer = std::string();
  co_return written;
}

// Gives what the allocator keeps free back to the system once a connection
// that handled large lines is gone, one release at a time for all the
// connections that end meanwhile: one that ends while a release runs asks
// for one more pass, since the running one may have passed its blocks by.
// Without it, a burst of clients that each had a reply of megabytes built
// for them leaves the daemon hundreds of megabytes larger for good: the
// blocks were spread over the arenas of every thread that touched them.
class FreeMemoryRelease {
 public:
  asio::awaitable<void> after_large_connection() {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::idle) {
        state_ = State::asked_again;
        co_return;
      }
      state_ = State::running;
    }
    auto releasing = core::blocking::run([this] { run(); });
    if (auto ran = co_await std::move(releasing); !ran) {
      // Never started (the daemon stops): nothing runs now.
      std::lock_guard lock(mutex_);
      state_ = State::idle;
    }
  }

 private:
  enum class State { idle, running, asked_again };

  void run() {
    for (;;) {
      platform::release_free_memory();
      std::lock_guard lock(mutex_);
      if (state_ != State::asked_again) {
        state_ = State::idle;
        return;
      }
      state_ = State::running;
    }
  }

  std::mutex mutex_;
  State state_ = State::idle;
};

FreeMemoryRelease free_memory_release;

asio::awaitable<bool> error_frame(UnixSocket& socket, const RpcError& error) {
  const std::string json = error.to_compact_json();
  Bytes buffer;
  co_return co_await frame(socket, OutputKind::error, 0, byte_view(json), buffer);
}

std::uint64_t start_cursor(const json::Value& params) {
  if (!params.is_object()) return 0;
  auto it = params.find("cursor");
  if (it == params.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::string session_id(const json::Value& params) {
  if (!params.is_object()) return {};
  auto it = params.find("id");
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Streams until the session has ended and everything it wrote is out, the
// daemon stops, or a frame cannot be written.
asio::awaitable<void> stream_output(UnixSocket& socket, core::terminal::Session& session, std::uint64_t position,
                                    kernel::CancellationToken stop) {
  using Clock = std::chrono::steady_clock;
  const ByteView empty;
  Bytes buffer;
  // Output is read from the session straight behind the room for its
  // frame's header, which is filled in afterwards: its bytes are copied
  // once, from the ring into the frame.
  Bytes output;
  std::uint8_t header[wire::kOutputHeaderSize];
  auto keep_alive = Clock::now();
  // One timer for the stream, set again only once it has gone off: it ends
  // the wait of its period, and the loop then looks at the keep-alive.
  asio::steady_timer ticker(socket.get_executor());
  std::optional<kernel::CancellationToken> period;
  for (;;) {
    output.resize(wire::kOutputHeaderSize);
    const auto read = session.read_output_to(position, kFramePayload, output);
    if (read.gap) {
      position = read.next - read.size;
      if (!co_await frame(socket, OutputKind::gap, position, empty, buffer)) co_return;
    }
    // A cursor beyond the end of the output comes back to the end.
    position = read.next;
    if (read.size > 0) {
      if (!wire::encode_output_header(OutputKind::output, position, read.size, header)) co_return;
      std::copy(std::begin(header), std::end(header), output.begin());
      if (!co_await write_all(socket, ByteView(output), kFrameTimeout)) co_return;
    }
    if (Clock::now() - keep_alive >= kKeepAlive) {
      if (!co_await frame(socket, OutputKind::keep_alive, position, empty, buffer)) co_return;
      keep_alive = Clock::now();
    }
    if (read.size > 0) continue;
    if (read.ended) {
      const std::string info = json::write(session.snapshot());
      co_await frame(socket, OutputKind::end, position, byte_view(info), buffer);
      co_return;
    }
    if (!period || period->is_cancelled()) {
      period = stop.child();
      ticker.expires_at(keep_alive + kKeepAlive);
      ticker.async_wait([ends = *period](boost::system::error_code ec) {
        if (!ec) ends.cancel();
      });
    }
    auto waiting = session.next_output(position, *period);
    if (!co_await std::move(waiting) && stop.is_cancelled()) co_return;
  }
}

asio::awaitable<void> attach(UnixSocket& socket, Service& service, Limits& limits, const Request& request,
                             kernel::Permit& connection_permit) {
  auto session = service.authorize_stream(request.token, session_id(request.params));
  if (!session) {
    co_await error_frame(socket, session.error());
    co_return;
  }
  auto stream_permit = limits.streams->try_acquire();
  std::optional<kernel::Permit> attachment;
  if (stream_permit) attachment = (*session)->stream_permits.try_acquire();
  if (!attachment) {
    stream_permit.reset();
    const auto full = refusal("resource_limit", "core.output.stream.limit.reached.each.session.c2ed1914");
    co_await error_frame(socket, full);
    co_return;
  }
  // From here on the connection counts against the stream limit only.
  connection_permit.release();
  co_await stream_output(socket, **session, start_cursor(request.params), service.stop_token());
}

// How the watch of a connection ends when its client has gone during a
// request: the request loop beside it is cancelled by this failure.
struct PeerLeft {};

// What bounds the wait for a request line, kept for the whole connection so
// that a request costs no timer and no race of its own: the line's deadline,
// checked lazily by a timer that fires at most once per period, and the
// daemon's stop, which cancels the read only while the loop waits for a line.
// It also ends the connection, cancelling its request, once the peer watch
// reports the client gone. The same timer gives back the mapping a long
// line left in the connection's line buffer once the connection idles.
// Everything here runs on the connection's strand.
class LineWatch final : public Departure {
 public:
  LineWatch(UnixSocket& socket, kernel::CancellationToken stop)
      : socket_(socket), stop_(std::move(stop)), ended_(stop_.child()), timer_(socket.get_executor()) {}

  LineBuffer& line() { return line_; }

  // Before a read that may have to wait for the peer; false when the daemon stops.
  bool begin_wait() {
    if (stop_.is_cancelled()) return false;
    waiting_ = true;
    const auto now = std::chrono::steady_clock::now();
    deadline_ = now + kLineTimeout;
    idle_at_ = now + kIdleRelease;
    // The timer is brought forward only when a mapping has newly come; after
    // that it wakes once per idle period at most.
    if (line_.holds_mapping() && timer_at_ > idle_at_) timer_.cancel();
    return true;
  }
  void end_wait() { waiting_ = false; }
  // Whether the read ended because the time was up or the daemon stops.
  bool interrupted() const { return timed_out_ || stop_.is_cancelled(); }
  // Ends both watchers; the loop calls it on every way out.
  void finish() {
    ended_.cancel();
    timer_.cancel();
  }
  void peer_left() override {
    left_ = true;
    finish();
  }
  bool left() const { return left_; }

  asio::awaitable<void> run() {
    auto stop = on_stop();
    auto deadline = on_deadline();
    co_await (std::move(stop) && std::move(deadline));
  }

 private:
  asio::awaitable<void> on_stop() {
    co_await ended_.cancelled();
    if (left_) throw PeerLeft();
    if (stop_.is_cancelled() && waiting_) socket_.cancel();
  }

  asio::awaitable<void> on_deadline() {
    deadline_ = std::chrono::steady_clock::now() + kLineTimeout;
    for (;;) {
      // The loop may have ended before this watcher first ran.
      if (ended_.is_cancelled()) co_return;
      timer_at_ = line_.holds_mapping() ? std::min(deadline_, idle_at_) : deadline_;
      timer_.expires_at(timer_at_);
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ended_.is_cancelled()) co_return;
      const auto now = std::chrono::steady_clock::now();
      // A line under way may be filling the mapping; between lines it is
      // not in use.
      // So does the spare string that a long line's request may have left.
      if (waiting_ && now >= idle_at_ && !line_.mapped()) {
        line_.drop();
        platform::drop_spare_string();
      }
      if (!waiting_ || now >= idle_at_) idle_at_ = now + kIdleRelease;
      if (waiting_ && now >= deadline_) {
        timed_out_ = true;
        socket_.cancel();
        co_return;
      }
      // A request under way is not timed; look again a period later.
      if (!waiting_) deadline_ = std::max(deadline_, now + kLineTimeout);
    }
  }

  UnixSocket& socket_;
  const kernel::CancellationToken stop_;
  const kernel::CancellationToken ended_;  // a child of stop_, so that stopping wakes on_stop too
  asio::steady_timer timer_;
  LineBuffer line_;
  std::chrono::steady_clock::time_point deadline_{};
  std::chrono::steady_clock::time_point idle_at_{};
  std::chrono::steady_clock::time_point timer_at_{};
  bool waiting_ = false;
  bool timed_out_ = false;
  bool left_ = false;
};

asio::awaitable<void> request_loop(UnixSocket& socket, Service& service, Limits& limits,
                                   kernel::Permit& connection_permit, LineWatch& watch,
                                   PeerWatch::Registration& watched, bool& large) {
  LineReader reader(socket);
  LineBuffer& line = watch.line();
  std::string out;
  auto early = std::make_shared<EarlyReply>(socket.native_handle());
  // The socket outlives this frame; a blocking thread may still hold `early`.
  struct Shut {
    EarlyReply& early;
    ~Shut() { early.shut(); }
  } shut{*early};
  for (;;) {
    if (!reader.ready() && !watch.begin_wait()) co_return;
    auto got = co_await reader.next(line, kMaxLine + 1);
    watch.end_wait();
    if (watch.interrupted() && !got) co_return;
    if (!got || *got != LineReader::Read::line) co_return;

    const std::size_t request_bytes = line.size();
    large = large || large_line(request_bytes);
    auto request = protocol::read_request(line.view());
    line.release();
    if (!request) {
      const auto unreadable =
          Response::failure(nullptr, refusal("parse_error", "core.invalid.request.format.9e9ffd48"));
      if (!co_await reply(socket, service, request_bytes, unreadable, out, large)) co_return;
      continue;
    }

    if (!service.admin_token_matches(request->token)) {
      // Recorded through a queue of its own, never with a request permit:
      // refused requests must not crowd out the desktop's.
      auto record = service.record_desktop_denial(request->token, request->method);
      auto queued = limits.denials.run(std::move(record));
      if (!co_await std::move(queued)) service.count_unrecorded_refusal();
      const auto denied =
          refusal("permission_denied", "core.this.action.requires.ui.administration.privileges.f8477d67");
      const auto answer = Response::failure(std::move(request->id), denied);
      if (!co_await reply(socket, service, request_bytes, answer, out, large)) co_return;
      continue;
    }

    if (request->method == "stream.attach") {
      if (!reader.settle()) co_return;
      // No line is read again on this connection.
      line.drop();
      co_await attach(socket, service, limits, *request, connection_permit);
      co_return;
    }

    auto permit = limits.requests.try_acquire();
    if (!permit) {
      const auto busy = Response::failure(std::move(request->id),
                                          refusal("resource_limit", "core.the.core.is.busy.try.again.f05464f7"));
      if (!co_await reply(socket, service, request_bytes, busy, out, large)) co_return;
      continue;
    }
    const std::uint64_t number = early->begin();
    const bool typed = hands_input_on(request->method);
    auto dispatched = service.dispatch(std::move(*request), early, number);
    watched.busy(true);
    auto response = co_await std::move(dispatched);
    watched.busy(false);
    permit->release();
    // The terminal's task was woken on this worker to write what was typed;
    // it runs first, so that the bytes are on their way before the reply.
    if (typed && !response.error) {
      const auto here = co_await asio::this_coro::executor;
      co_await asio::post(here, asio::use_awaitable);
    }
    if (early->made()) {
      // Sent from the blocking thread, whole or in part: the rest follows.
      const std::string_view sent_line = early->line();
      large = large || large_line(sent_line.size());
      bool written = early->sent() == sent_line.size();
      if (!written) {
        auto rest = write_all(socket, sent_line.substr(early->sent()), kReplyTimeout);
        written = co_await std::move(rest);
      }
      if (written) service.count_line(request_bytes, sent_line.size());
      early->done();
      if (!written) co_return;
      continue;
    }
    if (!co_await reply(socket, service, request_bytes, response, out, large)) co_return;
  }
}

// Whether the connection handled a large line (see large_line).
asio::awaitable<bool> serve(UnixSocket& socket, Service& service, Limits& limits, kernel::Permit connection_permit) {
  auto watch = std::make_shared<LineWatch>(socket, service.stop_token());
  auto watched = limits.peers.add(socket.native_handle(), socket.get_executor(), watch);
  bool large = false;
  auto loop = [](UnixSocket& socket, Service& service, Limits& limits, kernel::Permit& permit, LineWatch& watch,
                 PeerWatch::Registration& watched, bool& large) -> asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await request_loop(socket, service, limits, permit, watch, watched, large);
    } catch (...) {
      failure = std::current_exception();
    }
    // The watch may outlive the connection in the peer watcher's hands.
    watch.line().drop();
    platform::drop_spare_string();
    watch.finish();
    // A request cancelled because its client has gone is no failure.
    if (failure && !watch.left()) std::rethrow_exception(failure);
  };
  auto requests = loop(socket, service, limits, connection_permit, *watch, watched, large);
  auto watching = watch->run();
  try {
    co_await (std::move(requests) && std::move(watching));
  } catch (const PeerLeft&) {
  }
  co_return large;
}

}  // namespace

asio::awaitable<bool> frame(UnixSocket& socket, OutputKind kind, std::uint64_t cursor, ByteView payload,
                            Bytes& buffer) {
  buffer.clear();
  if (!wire::encode_output_frame({kind, cursor, payload}, buffer)) co_return false;
  co_return co_await write_all(socket, ByteView(buffer), kFrameTimeout);
}

asio::awaitable<void> connection(UnixSocket socket, uid_t owner, std::shared_ptr<Service> service,
                                 std::shared_ptr<Limits> limits) {
  // Only the socket's owner may talk to the daemon, whatever the file's mode.
  if (peer_uid(socket.native_handle()) != owner) co_return;
  auto permit = limits->connections.try_acquire();
  if (!permit) {
    const auto busy = refusal("resource_limit", "core.too.many.control.connections.try.again.8aa1eb6e");
    const std::string line = protocol::response_line(Response::failure(nullptr, busy));
    co_await write_all(socket, line, kRefusalTimeout);
    co_return;
  }
  auto serving = serve(socket, *service, *limits, std::move(*permit));
  const bool large = co_await std::move(serving);
  if (!large) co_return;
  // The client learns of the end without waiting for the release.
  boost::system::error_code ignored;
  socket.close(ignored);
  co_await free_memory_release.after_large_connection();
}

}  // namespace tarno::daemon::control
