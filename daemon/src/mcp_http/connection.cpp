// The connection loop of the MCP port: a request head read within the
// waiting room's time, the request routed by its target, the answer
// written, and the connection kept or closed; the stop watch and the
// waiting room's place follow the connection throughout.
#include "connection.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "routes.hpp"
#include "tarno/daemon/mcp_http.hpp"
#include "tarno/kernel/cancellation_token.hpp"

namespace tarno::daemon::mcp_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::chrono::seconds kLinger{2};
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;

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

}  // namespace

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

}  // namespace tarno::daemon::mcp_http
