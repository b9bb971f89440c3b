// The server form of AdbStream: the stream reads and writes its end of an
// in-memory pipe; a detached bridge task copies between the other end and
// the adb server's socket, and publishes once how it ended, before it
// releases its end of the pipe, so a reader that sees the end of data finds
// the outcome already there.
#include "keldaron/client/stream.hpp"

#include "tarno/kernel/duplex_pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <stdexcept>
#include <vector>

namespace keldaron::client::stream {

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The bridge moves what the socket has in pieces of up to 64 KiB, and the
// pipe holds a few of them: copied in 8 KiB pieces through a pipe of one
// piece, a bulk stream spent more on the hops than on its bytes, and the
// adb server, which waits for its socket to drain before it takes the
// device's next packet, waited on them.
inline constexpr std::size_t kPipeBuffer = 256 * 1024;
inline constexpr std::size_t kBridgeBuffer = 64 * 1024;
inline constexpr std::size_t kReadBuffer = 16384;

namespace detail {

struct BridgeStatus {
  enum class Kind { Running, Clean, Failed } kind = Kind::Running;
  std::string failure;
};

struct ServerStream {
  ServerStream(std::string s, std::size_t max, tarno::kernel::WatchReceiver<bool> session,
               tarno::kernel::WatchReceiver<BridgeStatus> bridge, tarno::kernel::DuplexPipe end)
      : service(std::move(s)),
        session_closed(std::move(session)),
        bridge_status(std::move(bridge)),
        max_payload(max),
        pipe(std::move(end)) {}

  std::string service;
  tarno::kernel::Watch<bool> closed{false};
  tarno::kernel::WatchReceiver<bool> session_closed;
  tarno::kernel::WatchReceiver<BridgeStatus> bridge_status;
  std::size_t max_payload;
  tarno::kernel::Mutex reader;
  tarno::kernel::Mutex writer;
  // One read and one write may be outstanding on it at the same time.
  tarno::kernel::DuplexPipe pipe;
};

bool server_is_closed(const ServerStream& s);

namespace {

struct CopyFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

asio::awaitable<void> socket_to_pipe(server::SocketIo& socket, tarno::kernel::DuplexPipe& pipe) {
  std::vector<std::uint8_t> buffer(kBridgeBuffer);
  for (;;) {
    auto n = co_await socket.read_some(buffer);
    if (!n) throw CopyFailed(n.error().message);
    if (*n == 0) {
      pipe.shutdown_send();
      co_return;
    }
    auto [ec, w] = co_await asio::async_write(pipe, asio::buffer(buffer.data(), *n), kTuple);
    if (ec) throw CopyFailed(ec.message());
  }
  co_return;
}

asio::awaitable<void> pipe_to_socket(server::SocketIo& socket, tarno::kernel::DuplexPipe& pipe) {
  std::vector<std::uint8_t> buffer(kBridgeBuffer);
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), kTuple);
    if (ec == asio::error::eof) {
      socket.shutdown_send();
      co_return;
    }
    if (ec) throw CopyFailed(ec.message());
    if (auto w = co_await socket.write_all({buffer.data(), n}); !w) throw CopyFailed(w.error().message);
  }
  co_return;
}

// Empty when both directions ended, else the failure's text.
asio::awaitable<std::optional<std::string>> copy_both(server::SocketIo& socket, tarno::kernel::DuplexPipe& pipe) {
  try {
    co_await (socket_to_pipe(socket, pipe) && pipe_to_socket(socket, pipe));
  } catch (const CopyFailed& e) {
    co_return std::string(e.what());
  }
  co_return std::nullopt;
}

asio::awaitable<void> device_gone(tarno::kernel::WatchReceiver<bool>& rx) {
  for (;;) {
    if (rx.borrow_and_update()) break;
    auto r = co_await rx.changed();
    if (!r) break;
  }
  co_return;
}

asio::awaitable<void> stream_closed(tarno::kernel::WatchReceiver<bool>& rx) {
  auto r = co_await rx.changed();
  (void)r;
  co_return;
}

asio::awaitable<void> bridge(std::unique_ptr<server::SocketIo> socket, tarno::kernel::DuplexPipe pipe,
                             tarno::kernel::WatchReceiver<bool> closed, tarno::kernel::WatchReceiver<bool> session,
                             std::shared_ptr<tarno::kernel::Watch<BridgeStatus>> status) {
  BridgeStatus outcome;
  // A device already gone wins over everything else.
  if (session.borrow()) {
    outcome = {BridgeStatus::Kind::Failed, "ADB device disconnected"};
  } else {
    auto event = co_await (device_gone(session) || stream_closed(closed) || copy_both(*socket, pipe));
    if (event.index() == 0) {
      outcome = {BridgeStatus::Kind::Failed, "ADB device disconnected"};
    } else if (event.index() == 1) {
      outcome = {BridgeStatus::Kind::Clean, {}};
    } else if (auto& failure = std::get<2>(event)) {
      outcome = {BridgeStatus::Kind::Failed, std::move(*failure)};
    } else {
      outcome = {BridgeStatus::Kind::Clean, {}};
    }
  }
  status->send(std::move(outcome));
  socket.reset();
  pipe.close();
  co_return;
}

}  // namespace

asio::awaitable<std::expected<std::optional<protocol::Bytes>, AdbStreamError>> server_read(
    std::shared_ptr<ServerStream> s) {
  std::vector<std::uint8_t> buffer(kReadBuffer);
  auto guard = co_await s->reader.lock();
  auto [ec, n] = co_await s->pipe.async_read_some(asio::buffer(buffer), kTuple);
  guard.unlock();
  if (!ec && n > 0) {
    buffer.resize(n);
    co_return std::optional<protocol::Bytes>(protocol::Bytes(std::move(buffer)));
  }
  if (ec && ec != asio::error::eof) co_return std::unexpected(AdbStreamError::session_closed(ec.message()));
  const auto status = s->bridge_status.borrow();
  if (status.kind == BridgeStatus::Kind::Failed)
    co_return std::unexpected(AdbStreamError::session_closed(status.failure));
  co_return std::optional<protocol::Bytes>{};
}

asio::awaitable<std::expected<std::size_t, AdbStreamError>> server_read_into(std::shared_ptr<ServerStream> s,
                                                                             std::span<std::uint8_t> out) {
  if (out.empty()) co_return std::size_t{0};
  auto guard = co_await s->reader.lock();
  auto [ec, n] = co_await s->pipe.async_read_some(asio::buffer(out.data(), out.size()), kTuple);
  guard.unlock();
  if (!ec && n > 0) co_return n;
  if (ec && ec != asio::error::eof) co_return std::unexpected(AdbStreamError::session_closed(ec.message()));
  const auto status = s->bridge_status.borrow();
  if (status.kind == BridgeStatus::Kind::Failed)
    co_return std::unexpected(AdbStreamError::session_closed(status.failure));
  co_return std::size_t{0};
}

asio::awaitable<std::expected<void, AdbStreamError>> server_write(std::shared_ptr<ServerStream> s,
                                                                  protocol::Bytes payload) {
  if (payload.size() > s->max_payload)
    co_return std::unexpected(AdbStreamError{AdbStreamError::PayloadTooLarge{s->max_payload, payload.size()}});
  if (server_is_closed(*s)) co_return std::unexpected(AdbStreamError::stream_closed());
  auto guard = co_await s->writer.lock();
  auto [ec, n] = co_await asio::async_write(s->pipe, asio::buffer(payload.data(), payload.size()), kTuple);
  if (ec) co_return std::unexpected(AdbStreamError::session_closed(ec.message()));
  co_return std::expected<void, AdbStreamError>{};
}

void server_close(ServerStream& s) { s.closed.send(true); }

bool server_is_closed(const ServerStream& s) {
  return s.closed.borrow() || s.session_closed.borrow() || s.bridge_status.borrow().kind != BridgeStatus::Kind::Running;
}

std::size_t server_max_payload(const ServerStream& s) { return s.max_payload; }

}  // namespace detail

bool AdbStream::reads_into() const { return server_ != nullptr; }

asio::awaitable<std::expected<std::size_t, AdbStreamError>> AdbStream::read_into(std::span<std::uint8_t> out) const {
  if (!server_) co_return std::unexpected(AdbStreamError::session_closed("the stream reads whole chunks only"));
  co_return co_await detail::server_read_into(server_, out);
}

AdbStream AdbStream::from_socket(std::string service, std::size_t max_payload, std::unique_ptr<server::SocketIo> socket,
                                 tarno::kernel::WatchReceiver<bool> session_closed) {
  auto ex = socket->get_executor();
  auto [mine, theirs] = tarno::kernel::duplex_pipe(ex, kPipeBuffer);
  auto status = std::make_shared<tarno::kernel::Watch<detail::BridgeStatus>>(detail::BridgeStatus{});
  auto stream_session = session_closed;
  AdbStream out;
  out.server_ = std::make_shared<detail::ServerStream>(std::move(service), max_payload, std::move(stream_session),
                                                       status->subscribe(), std::move(mine));
  asio::co_spawn(ex,
                 detail::bridge(std::move(socket), std::move(theirs), out.server_->closed.subscribe(),
                                std::move(session_closed), std::move(status)),
                 asio::detached);
  return out;
}

}  // namespace keldaron::client::stream
