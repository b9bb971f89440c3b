#include "keldaron/testing/tcp_transport.hpp"

#include "tarno/kernel/channel.hpp"
#include "tarno/kernel/mutex.hpp"
#include "tarno/kernel/timeout.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace keldaron::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using transport::AdbTransportError;
using transport::TransportOperation;
using ReadItem = std::expected<protocol::AdbPacket, AdbTransportError>;

struct TcpTransport::State {
  State(asio::strand<asio::any_io_executor> s, tcp::socket sock, Options o,
        std::pair<tarno::kernel::Sender<ReadItem>, tarno::kernel::Receiver<ReadItem>> q)
      : strand(std::move(s)),
        socket(std::move(sock)),
        options(o),
        packets_tx(std::move(q.first)),
        packets(std::move(q.second)) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::socket socket;
  Options options;
  std::string peer;
  std::optional<tarno::kernel::Sender<ReadItem>> packets_tx;
  tarno::kernel::Receiver<ReadItem> packets;
  tarno::kernel::Mutex write_lock;
  TimeoutControl read_timeout = std::make_shared<std::atomic<std::int64_t>>(0);
  bool closed = false;
};

namespace {

AdbTransportError io_error(TransportOperation op, const boost::system::error_code& ec) {
  return AdbTransportError{AdbTransportError::Io{op, transport::IoError{transport::IoErrorKind::Other, ec.message()}}};
}

// Reads packets until the stream ends or breaks; a framing error is the last
// item queued.
asio::awaitable<void> read_loop(std::shared_ptr<TcpTransport::State> st) {
  auto tx = std::move(*st->packets_tx);
  st->packets_tx.reset();
  for (;;) {
    std::array<std::uint8_t, protocol::kHeaderLen> head{};
    boost::system::error_code ec;
    co_await asio::async_read(st->socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto header = protocol::AdbHeader::decode(head);
    if (!header) {
      ReadItem failure = std::unexpected(AdbTransportError{AdbTransportError::Protocol{header.error()}});
      co_await tx.send(std::move(failure));
      co_return;
    }
    std::vector<std::uint8_t> body(header->data_length);
    if (!body.empty()) {
      co_await asio::async_read(st->socket, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    auto packet = protocol::AdbPacket::from_parts(*header, protocol::Bytes(std::move(body)));
    if (!packet) {
      ReadItem failure = std::unexpected(AdbTransportError{AdbTransportError::Protocol{packet.error()}});
      co_await tx.send(std::move(failure));
      co_return;
    }
    if (!co_await tx.send(ReadItem(std::move(*packet)))) co_return;
  }
}

asio::awaitable<std::expected<void, AdbTransportError>> write_on_strand(std::shared_ptr<TcpTransport::State> st,
                                                                        protocol::AdbPacket packet) {
  auto header = packet.header();
  if (!header) co_return std::unexpected(AdbTransportError{AdbTransportError::Protocol{header.error()}});
  const auto head = header->encode();
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                            asio::buffer(packet.payload().data(), packet.payload().size())};
  boost::system::error_code ec;
  co_await asio::async_write(st->socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error(TransportOperation::Write, ec));
  co_return std::expected<void, AdbTransportError>{};
}

asio::awaitable<void> close_on_strand(std::shared_ptr<TcpTransport::State> st) {
  boost::system::error_code ignored;
  st->socket.shutdown(tcp::socket::shutdown_both, ignored);
  st->socket.close(ignored);
  co_return;
}

// The strand's work is awaited with no cancellation slot. A packet half
// written would break the stream; and a cancel of a task on another
// executor is handed over there by a post that can outlive the slot it
// came through, should the task end meanwhile.
auto without_cancel() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<TcpTransport>, AdbTransportError>> TcpTransport::connect(
    std::string host, std::uint16_t port, Options options) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  tcp::socket socket(strand);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(host, ec), port);
  if (ec) co_return std::unexpected(io_error(TransportOperation::Connect, ec));
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error(TransportOperation::Connect, ec));
  socket.set_option(tcp::no_delay(true), ec);
  auto st = std::make_shared<State>(strand, std::move(socket), options,
                                    tarno::kernel::channel<ReadItem>(options.read_queue_capacity));
  st->peer = "tcp://" + host + ":" + std::to_string(port);
  if (options.read_timeout) st->read_timeout->store(options.read_timeout->count());
  asio::co_spawn(st->strand, read_loop(st), asio::detached);
  co_return std::unique_ptr<TcpTransport>(new TcpTransport(st));
}

TcpTransport::~TcpTransport() {
  // A reader waiting for room in the queue gives up.
  state_->packets.close();
  // The socket is closed on its strand; the reader then ends.
  asio::co_spawn(state_->strand, close_on_strand(state_), asio::detached);
}

asio::awaitable<ReadItem> TcpTransport::read_packet() {
  auto st = state_;
  std::optional<ReadItem> item;
  if (const std::chrono::nanoseconds limit(st->read_timeout->load()); limit.count() > 0) {
    auto got = co_await tarno::kernel::with_timeout(limit, st->packets.recv());
    if (!got) co_return std::unexpected(AdbTransportError{AdbTransportError::Timeout{TransportOperation::Read, limit}});
    item = std::move(*got);
  } else {
    item = co_await st->packets.recv();
  }
  if (!item)
    co_return std::unexpected(AdbTransportError{AdbTransportError::ConnectionClosed{TransportOperation::Read}});
  co_return std::move(*item);
}

asio::awaitable<std::expected<void, AdbTransportError>> TcpTransport::write_packet(const protocol::AdbPacket& packet) {
  auto st = state_;
  auto guard = co_await st->write_lock.lock();
  co_return co_await asio::co_spawn(st->strand, write_on_strand(st, packet), without_cancel());
}

asio::awaitable<std::expected<void, AdbTransportError>> TcpTransport::close() {
  auto st = state_;
  if (st->closed) co_return std::expected<void, AdbTransportError>{};
  co_await asio::co_spawn(st->strand, close_on_strand(st), without_cancel());
  st->closed = true;
  co_return std::expected<void, AdbTransportError>{};
}

std::string TcpTransport::peer_description() const { return state_->peer; }

TcpTransport::TimeoutControl TcpTransport::read_timeout_control() const { return state_->read_timeout; }

}  // namespace keldaron::testing
