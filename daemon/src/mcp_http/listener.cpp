// The MCP HTTP task and its listener: the Beast server of /mcp and
// /agent-files/{id} on 127.0.0.1, its port file and its request permits.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "../accept.hpp"
#include "../connection_tasks.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/agent_files.hpp"
#include "tarno/core/service/mcp_http.hpp"
#include "tarno/daemon/mcp_http.hpp"
#include "tarno/json/write.hpp"
#include "tarno/kernel/task_scope.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/mcp/server.hpp"
#include "tarno/platform/files.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::daemon::mcp_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using asio::ip::tcp;
using core::service::Core;
using core::service::mcp_http::McpHttpStatus;
using protocol::Error;

namespace {

constexpr std::size_t kRequestPermits = 32;
// Any local process can open connections to the port. Those that have not
// sent a whole request head yet (idle keep-alive ones included) are held
// to this many and to this long, so that they cannot take the daemon's
// descriptors from tarnod.sock and from agents at work. A connection that
// waits while all places are taken gets the shorter time.
constexpr std::size_t kWaitingConnections = 128;
constexpr auto kHeaderTimeout = 10s;
constexpr auto kCrowdedHeaderTimeout = 2s;
constexpr std::uint64_t kBodyLimit = 8 * 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The most a body read asks of the socket at a time, and how many such
// reads a body may take at once before it waits its turn.
constexpr std::size_t kBodyReadRoom = 64 * 1024;
constexpr std::size_t kBodyReadsAtOnce = 4;
constexpr auto kIdle = 120s;
constexpr auto kStopWait = 2s;
constexpr auto kAbortedDrain = 1s;
constexpr auto kLinger = 2s;
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A connection's watch on the listener's stop, one per connection rather
// than a race per request: a stop ends the wait for a request head, and a
// request under way is answered first, without keep-alive. The watch and
// the connection run on the connection's strand, and so does all use of
// its members.
struct StopWatch {
  beast::tcp_stream* stream = nullptr;
  bool awaiting_head = false;
  // The ticket of the connection's place among the waiting ones; 0 when it
  // holds none.
  std::uint64_t seat = 0;
  // Ends the watch when the connection ends; it lives as long as the
  // watch's completion, which holds it.
  asio::cancellation_signal done;
};

// The connections that wait for a request head, or linger after their
// answer, held to a number. Any local process can open connections and
// send nothing; were newcomers turned away at the cap, a few hundred idle
// ones renewed every few seconds would keep every agent out. So at the cap
// a newcomer takes the place of the connection that has waited longest,
// whose wait is cut short. Connections not yet started on their wait are
// taken last: a burst right behind an agent must not push it out before
// its head, which is already on its way, has been read.
class WaitingRoom {
 public:
  explicit WaitingRoom(std::size_t cap) : cap_(cap) {}

  struct Seat {
    std::uint64_t ticket = 0;
    // All places were taken when this one was.
    bool crowded = false;
  };

  // A place for the connection of `watch`, which runs on `strand`; at the
  // cap another connection loses its place.
  Seat enter(const std::shared_ptr<StopWatch>& watch, const asio::any_io_executor& strand) {
    std::optional<Entry> evicted;
    Seat seat;
    {
      std::lock_guard lk(mutex_);
      if (seats_.size() >= cap_) {
        auto victim =
            std::find_if(seats_.begin(), seats_.end(), [](const auto& entry) { return entry.second.waiting; });
        if (victim == seats_.end()) victim = seats_.begin();
        evicted.emplace(std::move(victim->second));
        seats_.erase(victim);
      }
      seat = place(watch, strand);
    }
    if (evicted) cut_short(std::move(*evicted));
    return seat;
  }

  // A place only when one is free.
  std::optional<Seat> enter_if_free(const std::shared_ptr<StopWatch>& watch, const asio::any_io_executor& strand) {
    std::lock_guard lk(mutex_);
    if (seats_.size() >= cap_) return std::nullopt;
    return place(watch, strand);
  }

  // The connection starts its wait; false when it has lost its place
  // already.
  bool waiting(std::uint64_t ticket) {
    std::lock_guard lk(mutex_);
    auto it = seats_.find(ticket);
    if (it == seats_.end()) return false;
    it->second.waiting = true;
    return true;
  }

  // Gives the place back; false when it had been taken from the connection.
  bool leave(std::uint64_t ticket) {
    std::lock_guard lk(mutex_);
    return seats_.erase(ticket) > 0;
  }

 private:
  struct Entry {
    std::weak_ptr<StopWatch> watch;
    asio::any_io_executor strand;
    bool waiting = false;
    std::uint64_t ticket = 0;
  };

  Seat place(const std::shared_ptr<StopWatch>& watch, const asio::any_io_executor& strand) {
    const std::uint64_t ticket = next_++;
    seats_.emplace(ticket, Entry{watch, strand, false, ticket});
    return {ticket, seats_.size() >= cap_};
  }

  // The connection's wait ends on its own strand, unless it has moved on
  // from that wait by then.
  static void cut_short(Entry entry) {
    asio::post(entry.strand, [watch = entry.watch, ticket = entry.ticket] {
      auto held = watch.lock();
      if (held && held->stream && held->seat == ticket) held->stream->cancel();
    });
  }

  std::mutex mutex_;
  // In the order the connections came.
  std::map<std::uint64_t, Entry> seats_;
  std::uint64_t next_ = 1;
  const std::size_t cap_;
};

struct Endpoint {
  std::string host;
  std::string origin;
  kernel::Semaphore permits{kRequestPermits};
  WaitingRoom waiting{kWaitingConnections};
  kernel::CancellationToken token;
  std::shared_ptr<Core> core;
};

Response bare(unsigned status) {
  Response res{static_cast<http::status>(status), 11};
  res.content_length(0);
  return res;
}

Response unauthorized() {
  Response res = bare(401);
  res.set(http::field::www_authenticate, "Bearer");
  return res;
}

Response file_error(const protocol::RpcError& error) {
  unsigned status = 400;
  const std::string& code = error.code;
  if (code == "busy")
    status = 429;
  else if (code == "not_found")
    status = 404;
  else if (code == "size_limit")
    status = 413;
  else if (code == "file_conflict" || code == "source_changed" || code == "request_conflict")
    status = 409;
  else if (code == "integrity_error")
    status = 422;
  else if (code == "permission_denied")
    status = 403;
  else if (code == "remote_file_error")
    status = 502;
  json::Value body = json::Value::object();
  body["error"] = code;
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = json::write(body);
  res.prepare_payload();
  return res;
}

Response too_large() {
  Response res{http::status::payload_too_large, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "Payload Too Large: request body exceeds " + std::to_string(kBodyLimit) + " bytes";
  res.prepare_payload();
  return res;
}

Headers headers_of(const Request& req) {
  Headers out;
  for (const auto& field : req) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

asio::awaitable<mcp::Outcome> call_core(std::shared_ptr<Core> core, std::string token, std::string method,
                                        json::Value params) {
  auto call = core->call(std::move(token), std::move(method), std::move(params));
  co_return co_await std::move(call);
}

// Whether the token is a served grant's, from the store, when the held
// configuration is not current.
asio::awaitable<bool> admitted(std::shared_ptr<Core> core, std::string token) {
  auto checking =
      core::blocking::database([core, token] { return core::service::mcp_http::is_mcp_grant(*core, token); });
  auto granted = co_await std::move(checking);
  co_return granted&&* granted;
}

std::optional<std::string> optional_header(const Headers& headers, std::string_view name) {
  return header_value(headers, name);
}

// Feeds the parser what the buffer holds of the body; no error when it
// needs more than that.
beast::error_code read_buffered(beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser) {
  beast::error_code ec;
  while (!parser.is_done() && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) return {};
    if (ec || used == 0) break;
  }
  return ec;
}

// The /mcp route. The body is read here, after the checks, so that no
// unchecked caller can make the server read 8 MiB.
asio::awaitable<Response> handle(std::shared_ptr<Endpoint> ep, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                 http::request_parser<http::string_body>& parser, bool& close) {
  const Headers headers = headers_of(parser.get());
  if (!valid_origin(headers, ep->host, ep->origin)) co_return bare(403);
  auto token = bearer(headers);
  if (!token) co_return unauthorized();
  if (ep->token.is_cancelled()) co_return bare(503);
  auto permit = ep->permits.try_acquire();
  if (!permit) co_return bare(429);
  if (auto cached = core::service::mcp_http::cached_mcp_grant(*ep->core, *token)) {
    if (!*cached) co_return unauthorized();
  } else {
    auto admitting = admitted(ep->core, *token);
    if (!co_await std::move(admitting)) co_return unauthorized();
  }

  if (const auto length = parser.content_length(); length && *length > kBodyLimit) {
    close = true;
    co_return too_large();
  }
  parser.body_limit(kBodyLimit);
  // A body that came with the head is parsed from the buffer at once: a
  // read of the socket costs a pass through the reactor and its timer.
  beast::error_code ec = read_buffered(buffer, parser);
  if (!ec && !parser.is_done()) {
    // Beast reads no more than the buffer's free room (at least 512
    // bytes), and the room left by the head is a few hundred bytes: a
    // large body would take a pass through the reactor and its timer for
    // every kilobyte or so.
    const auto length = parser.content_length();
    const std::uint64_t body = length ? *length : kBodyReadRoom;
    buffer.reserve(buffer.size() + static_cast<std::size_t>(std::min<std::uint64_t>(body, kBodyReadRoom)));
    // What has arrived is read at once, as the head was, up to a few reads'
    // worth so that a large body still lets the worker's other work in
    // between; only the rest is waited for.
    stream.socket().non_blocking(true, ec);
    for (std::size_t taken = 0; !ec && !parser.is_done() && taken < kBodyReadsAtOnce * kBodyReadRoom;) {
      const std::size_t n = http::read_some(stream.socket(), buffer, parser, ec);
      if (n == 0) break;
      taken += n;
    }
    if (!ec && !parser.is_done()) ec = asio::error::would_block;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      stream.expires_after(kIdle);
      auto [read_ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      ec = read_ec;
    }
  }
  if (ec == http::error::body_limit) {
    close = true;
    co_return too_large();
  }
  if (ec) {
    close = true;
    co_return bare(400);
  }

  Request& req = parser.get();
  mcp::HttpRequest request;
  request.method = std::string(req.method_string());
  request.accept = optional_header(headers, "accept");
  request.content_type = optional_header(headers, "content-type");
  request.protocol_version = optional_header(headers, "mcp-protocol-version");
  request.mcp_method = optional_header(headers, "mcp-method");
  request.body = std::move(req.body());
  // The token stays here: the MCP layer sees no Authorization header, only
  // a callback that calls the core as this agent.
  mcp::Rpc rpc = [core = ep->core, t = std::move(*token)](std::string method, json::Value params) {
    return call_core(core, t, std::move(method), std::move(params));
  };
  auto serving = mcp::serve(std::move(request), std::move(rpc));
  mcp::HttpReply reply = co_await std::move(serving);
  Response res{static_cast<http::status>(reply.status), 11};
  for (auto& [name, value] : reply.headers) res.set(name, value);
  res.body() = std::move(reply.body);
  res.prepare_payload();
  co_return res;
}

// The request body of a PUT as the core reads it, straight from the
// socket into the core's buffer.
class RequestBody final : public core::service::mcp_files::BodyReader {
 public:
  // Beast reads at most the buffer's free room, but at least 512 bytes; a
  // buffer left at the size of the request head would carry a large body
  // 512 bytes at a time.
  RequestBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {
    buffer_.reserve(kBodyReadRoom);
  }

  asio::awaitable<std::expected<std::size_t, Error>> read(std::span<char> out) override {
    while (!parser_.is_done()) {
      parser_.get().body().data = out.data();
      parser_.get().body().size = out.size();
      stream_.expires_after(kIdle);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return std::unexpected(Error("the request body failed: " + ec.message()));
      const std::size_t got = out.size() - parser_.get().body().size;
      if (got > 0) co_return got;
    }
    co_return 0;
  }

  void abort() override {
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
};

// The agent-file routes. The connection closes after the answer: a body
// left unread cannot be told from the next request. None when the answer
// (a download) was written here.
asio::awaitable<std::optional<Response>> agent_file(std::shared_ptr<Endpoint> ep, beast::tcp_stream& stream,
                                                    beast::flat_buffer& buffer,
                                                    http::request_parser<http::string_body>& parser, std::string id,
                                                    bool& close) {
  close = true;
  const Request& req = parser.get();
  if (req.method() == http::verb::head) co_return bare(405);
  if (req.method() != http::verb::put && req.method() != http::verb::get) {
    Response res = bare(405);
    res.set(http::field::allow, "GET, PUT");
    co_return res;
  }
  const Headers headers = headers_of(req);
  if (!valid_origin(headers, ep->host, ep->origin)) co_return bare(403);
  if (ep->token.is_cancelled() || ep->core->stopping()) co_return bare(503);
  auto token = bearer(headers);
  if (!token) co_return bare(401);

  if (req.method() == http::verb::put) {
    http::request_parser<http::buffer_body> body_parser(std::move(parser));
    body_parser.body_limit(boost::none);
    RequestBody body(stream, buffer, body_parser);
    auto receiving = core::service::mcp_files::receive_agent_file(ep->core, std::move(id), std::move(*token), body);
    auto received = co_await std::move(receiving);
    if (!received) co_return file_error(received.error());
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = json::write(*received);
    res.prepare_payload();
    co_return res;
  }

  auto sending = core::service::mcp_files::send_agent_file(ep->core, std::move(id), std::move(*token));
  auto prepared = co_await std::move(sending);
  if (!prepared) co_return file_error(prepared.error());
  http::response<http::empty_body> head{http::status::ok, 11};
  head.set(http::field::cache_control, "no-store");
  head.set(http::field::content_type, "application/octet-stream");
  head.set("x-tarno-sha256", prepared->sha256);
  head.content_length(prepared->size);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer(head);
  stream.expires_after(kIdle);
  auto [hec, hn] = co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return std::nullopt;
  // 64 KiB writes; a failure on either side ends the body short, which
  // the client sees against content-length.
  std::vector<char> chunk(65'536);
  for (;;) {
    auto reading = prepared->body->read(std::span<char>(chunk.data(), chunk.size()));
    auto got = co_await std::move(reading);
    if (!got || *got == 0) break;
    stream.expires_after(kIdle);
    auto [wec, wn] =
        co_await asio::async_write(stream, asio::buffer(chunk.data(), *got), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  co_return std::nullopt;
}

// Reads a request head. One that is there already, as a client's usually
// is by the time its connection is served, is read in the call itself; the
// rest is waited for, the whole head within `limit`.
asio::awaitable<beast::error_code> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             http::request_parser<http::string_body>& parser,
                                             std::chrono::steady_clock::duration limit) {
  beast::error_code ec;
  // Non-blocking for the calls made here: they fail with would_block
  // rather than wait.
  stream.socket().non_blocking(true, ec);
  if (!ec) http::read_header(stream.socket(), buffer, parser, ec);
  if (!ec || (ec != asio::error::would_block && ec != asio::error::try_again)) co_return ec;
  stream.expires_after(limit);
  auto [read_ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  co_return read_ec;
}

// Writes the answer. An answer that fits in the socket's send buffer, as
// nearly all do, goes out in the call itself: the asynchronous write would
// take a pass through the reactor and its timer even when the first write
// takes everything. Only what the socket cannot take now waits, under the
// idle limit.
asio::awaitable<beast::error_code> write_answer(beast::tcp_stream& stream, Response& res) {
  http::response_serializer<http::string_body> serializer(res);
  beast::error_code ec;
  auto& socket = stream.socket();
  // Non-blocking for the calls made here alone: they must fail with
  // would_block rather than wait.
  socket.non_blocking(true, ec);
  while (!ec && !serializer.is_done()) http::write_some(socket, serializer, ec);
  if (serializer.is_done()) co_return ec;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  stream.expires_after(kIdle);
  auto [wec, wn] = co_await http::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
  co_return wec;
}

void watch_stop(const std::shared_ptr<StopWatch>& watch, const asio::any_io_executor& strand,
                const kernel::CancellationToken& token) {
  asio::co_spawn(strand, token.cancelled_quietly(),
                 asio::bind_cancellation_slot(watch->done.slot(), [watch](std::exception_ptr, bool stopped) {
                   if (stopped && watch->stream && watch->awaiting_head) watch->stream->cancel();
                 }));
}

// `seat` is the connection's place among the waiting ones, taken for
// `watch` when it was accepted.
asio::awaitable<void> connection(tcp::socket socket, std::shared_ptr<Endpoint> ep, std::shared_ptr<StopWatch> watch,
                                 WaitingRoom::Seat seat) {
  // An answer larger than a segment would otherwise hold its last partial
  // segment back until the client acknowledges the first, which a client
  // that keeps its connection may delay.
  beast::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  watch->stream = &stream;
  watch->seat = seat.ticket;
  bool crowded = seat.crowded;
  // However the connection ends, an abort included, the watch lets go of
  // the stream and the connection of its place.
  struct Unwatch {
    std::shared_ptr<StopWatch> watch;
    WaitingRoom& room;
    ~Unwatch() {
      if (watch->seat) room.leave(watch->seat);
      watch->seat = 0;
      watch->stream = nullptr;
      watch->done.emit(asio::cancellation_type::terminal);
    }
  } unwatch{watch, ep->waiting};
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  watch_stop(watch, strand, ep->token);
  // Whether the last wait ended because another connection took the place.
  bool displaced = false;
  for (;;) {
    // Between two requests a connection waits again, as a newcomer.
    if (!watch->seat) {
      seat = ep->waiting.enter(watch, strand);
      watch->seat = seat.ticket;
      crowded = seat.crowded;
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // Checked against the declared length once the headers are known.
    parser.body_limit(boost::none);
    // A stop seen before the wait starts ends it here; one that comes
    // during the wait cancels the read.
    if (ep->token.is_cancelled()) break;
    if (!ep->waiting.waiting(watch->seat)) {
      displaced = true;
      break;
    }
    // The whole head within the time, however slowly it trickles in.
    watch->awaiting_head = true;
    auto reading = read_head(stream, buffer, parser, crowded ? kCrowdedHeaderTimeout : kHeaderTimeout);
    const beast::error_code ec = co_await std::move(reading);
    watch->awaiting_head = false;
    // A head that came as the place was taken is served all the same.
    const bool kept = ep->waiting.leave(std::exchange(watch->seat, 0));
    if (ec) {
      displaced = !kept;
      break;
    }

    bool close = false;
    Response res;
    const std::string_view target = parser.get().target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/mcp") {
      auto handling = handle(ep, stream, buffer, parser, close);
      res = co_await std::move(handling);
    } else if (auto id = agent_file_id(target)) {
      auto serving = agent_file(ep, stream, buffer, parser, std::move(*id), close);
      auto served = co_await std::move(serving);
      if (!served) break;
      res = std::move(*served);
    } else {
      res = bare(404);
      close = !parser.is_done();
    }
    // A body left unread cannot be told apart from the next request.
    if (!parser.is_done()) close = true;
    const bool keep = !close && parser.get().keep_alive() && !ep->token.is_cancelled();
    res.keep_alive(keep);
    auto writing = write_answer(stream, res);
    const beast::error_code wec = co_await std::move(writing);
    if (wec || !keep) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // A client still sending a body it was refused would see its connection
  // reset before it reads the answer: read and drop for a little while,
  // as one of the waiting connections, only in a free place and only
  // until a newcomer needs it. A connection that lost its place is closed.
  if (displaced) co_return;
  if (watch->seat) ep->waiting.leave(std::exchange(watch->seat, 0));
  auto lingering = ep->waiting.enter_if_free(watch, strand);
  if (!lingering) co_return;
  watch->seat = lingering->ticket;
  if (!ep->waiting.waiting(watch->seat)) co_return;
  std::array<char, 16384> sink;
  std::size_t dropped = 0;
  stream.expires_after(kLinger);
  while (dropped < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    dropped += n;
  }
}

// `pool` is the runtime's own executor, so that each connection's strand
// lands on the next worker: a strand made from this task's executor would
// run every connection through one strand.
asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<Endpoint> ep, asio::any_io_executor pool,
                            std::shared_ptr<std::atomic<bool>> ended) {
  // Set however the task ends, an abort included.
  struct MarkEnded {
    std::shared_ptr<std::atomic<bool>> flag;
    ~MarkEnded() { flag->store(true); }
  } mark{std::move(ended)};
  ConnectionTasks connections;
  AcceptPause pause("Tarno MCP listener");
  for (;;) {
    auto strand = asio::make_strand(pool);
    auto accepting = accept_connection(acceptor, strand, pause);
    auto stopped = ep->token.cancelled();
    auto raced = co_await (std::move(accepting) || std::move(stopped));
    if (raced.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(raced));
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      std::fprintf(stderr, "Tarno MCP listener: %s\n", ec.message().c_str());
      break;
    }
    // Its place is taken here, in the order the connections came.
    auto watch = std::make_shared<StopWatch>();
    const WaitingRoom::Seat seat = ep->waiting.enter(watch, strand);
    connections.spawn(strand, connection(std::move(socket), ep, std::move(watch), seat));
  }
  beast::error_code ignored;
  acceptor.close(ignored);
  if (!co_await connections.drain(kStopWait)) {
    connections.abort();
    co_await connections.drain(kAbortedDrain);
  }
}

struct Listener {
  kernel::CancellationToken token;
  std::unique_ptr<kernel::TaskScope> scope;
  // The scope counts a task until its exit has been taken, so the server
  // task says itself when it is over.
  std::shared_ptr<std::atomic<bool>> over = std::make_shared<std::atomic<bool>>(false);

  bool ended() const { return over->load(); }
};

asio::awaitable<void> stop(Listener& listener) {
  listener.token.cancel();
  auto exit = co_await kernel::with_timeout(kStopWait + kAbortedDrain + 1s, listener.scope->next_exit());
  if (!exit) {
    listener.scope->stop();
    co_await listener.scope->next_exit();
  }
}

std::expected<std::optional<std::uint16_t>, Error> read_port_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return std::nullopt;
    return std::unexpected(Error("Cannot read " + path.string()));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(Error("Cannot read " + path.string()));
  auto port = parse_port(text.str());
  if (!port) return std::unexpected(Error("The MCP port file " + path.string() + " does not hold a port"));
  return port;
}

// Created once and never replaced: a second writer finds the file there.
std::expected<void, Error> write_port_file(const fs::path& path, std::uint16_t port) {
  const fs::path temp = path.parent_path() / (".mcp-http-port." + platform::uuid_v4_string());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error("Cannot create " + temp.string()));
  const std::string text = std::to_string(port);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       platform::fsync_file(fd).has_value();
  ::close(fd);
  if (!written || !platform::rename_new(temp, path)) {
    ::unlink(temp.c_str());
    return std::unexpected(Error("Cannot write " + path.string()));
  }
  (void)platform::sync_parent(path);
  return {};
}

asio::awaitable<std::expected<Listener, Error>> start(std::shared_ptr<Core> core, asio::any_io_executor pool) {
  const fs::path port_file = core->data_dir() / "mcp-http-port";
  auto reading = core::blocking::run([port_file] { return read_port_file(port_file); });
  auto saved = co_await std::move(reading);
  if (!saved) co_return std::unexpected(std::move(saved.error()));

  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  beast::error_code ec;
  const tcp::endpoint wanted(asio::ip::make_address_v4("127.0.0.1"), saved->value_or(0));
  acceptor.open(wanted.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(Error("bind the MCP loopback port: " + ec.message()));
  const std::uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec) co_return std::unexpected(Error("bind the MCP loopback port: " + ec.message()));

  if (!*saved) {
    auto writing = core::blocking::run([port_file, port] { return write_port_file(port_file, port); });
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }

  auto checking = core::blocking::database([core] { return core->mcp_http_enabled(); });
  auto enabled = co_await std::move(checking);
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  if (!*enabled || core->stopping()) co_return std::unexpected(Error("MCP was disabled while starting"));

  auto ep = std::make_shared<Endpoint>();
  ep->host = "127.0.0.1:" + std::to_string(port);
  ep->origin = "http://" + ep->host;
  ep->token = core->cancel().child();
  ep->core = core;
  Listener listener{ep->token, std::make_unique<kernel::TaskScope>(executor)};
  listener.scope->spawn(serve(std::move(acceptor), std::move(ep), std::move(pool), listener.over));
  core::service::mcp_http::set_mcp_http_status(*core, McpHttpStatus::listening(port));
  co_return listener;
}

}  // namespace

asio::awaitable<void> run(std::shared_ptr<Core> core, asio::any_io_executor pool) {
  using core::service::mcp_http::set_mcp_http_status;
  std::optional<Listener> listener;
  bool checked = false;
  // A server that ended by itself is wanted back: a start that fails then
  // is tried again on every pass, not only after a configuration change.
  bool restarting = false;
  std::uint64_t configuration = 0;
  for (;;) {
    if (core->stopping()) {
      if (listener) co_await stop(*listener);
      set_mcp_http_status(*core, McpHttpStatus::stopped());
      co_return;
    }
    const std::uint64_t seen = core->events().versions().configuration;
    if (listener && listener->ended()) {
      listener.reset();
      checked = false;
      restarting = true;
    }
    if (!checked || seen != configuration) {
      checked = true;
      configuration = seen;
      auto reading = core::blocking::database([core] { return core->mcp_http_enabled(); });
      auto enabled = co_await std::move(reading);
      if (!enabled) {
        restarting = false;
        if (listener) co_await stop(*listener);
        listener.reset();
        set_mcp_http_status(*core, McpHttpStatus::unavailable());
        std::fprintf(stderr, "Tarno MCP settings: %s\n", enabled.error().message().c_str());
      } else if (!*enabled) {
        restarting = false;
        if (listener) co_await stop(*listener);
        listener.reset();
        set_mcp_http_status(*core, McpHttpStatus::stopped());
      } else if (!listener) {
        auto starting = start(core, pool);
        auto started = co_await std::move(starting);
        if (started) {
          listener = std::move(*started);
          restarting = false;
        } else {
          checked = !restarting;
          set_mcp_http_status(*core, McpHttpStatus::unavailable());
          std::fprintf(stderr, "Tarno MCP listener: %s\n", started.error().message().c_str());
        }
      }
    }
    // Only a configuration change can turn the server on or off: the other
    // kinds, a workspace commit on every desktop command among them, do not
    // wake this loop. A server that ended by itself is seen on the next
    // pass, at the latest when the wait's 20 seconds are up.
    auto waiting = core->events().wait_kind(core::events::ResourceKind::configuration, seen, core->cancel());
    co_await std::move(waiting);
  }
}

}  // namespace tarno::daemon::mcp_http
