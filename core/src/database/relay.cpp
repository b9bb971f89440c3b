#include "relay.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarno::core::database {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kBuffer = 8192;

template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, std::shared_ptr<Relay> keep,
                           const std::function<void(std::string_view)>* inspect = nullptr) {
  std::array<char, kBuffer> buffer;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      if (inspect && *inspect) (*inspect)(std::string_view(buffer.data(), n));
      boost::system::error_code wec;
      co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, wec));
      if (wec) break;
    }
    if (ec) break;
  }
  keep->close();
}

}  // namespace

std::expected<std::shared_ptr<Relay>, protocol::RpcError> Relay::bind(asio::any_io_executor executor,
                                                                      ssh::Channel channel) {
  boost::system::error_code ec;
  // One strand for the listener, the socket and the pumps: close() comes
  // from other threads too.
  tcp::acceptor acceptor(asio::make_strand(executor));
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  (void)acceptor.open(loopback.protocol(), ec);
  if (!ec) (void)acceptor.bind(loopback, ec);
  if (!ec) (void)acceptor.listen(4, ec);
  const auto local = ec ? tcp::endpoint() : acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(protocol::RpcError("database_tunnel", "Could not allocate a local SSH tunnel."));
  return std::make_shared<Relay>(std::move(acceptor), std::move(channel), local.port());
}

void Relay::serve(std::uint16_t client_port) {
  auto self = shared_from_this();
  asio::co_spawn(
      acceptor_.get_executor(),
      [self, client_port]() -> asio::awaitable<void> {
        for (;;) {
          boost::system::error_code ec;
          tcp::socket socket = co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          const auto peer = socket.remote_endpoint(ec);
          // Only the client library's socket is served; a stranger that
          // raced it is dropped and the tunnel stays waiting.
          if (ec || !peer.address().is_loopback() || peer.port() != client_port) {
            socket.close(ec);
            continue;
          }
          self->acceptor_.close(ec);
          self->socket_ = std::make_shared<tcp::socket>(std::move(socket));
          asio::co_spawn(self->acceptor_.get_executor(), pump(*self->socket_, self->channel_, self), asio::detached);
          asio::co_spawn(self->acceptor_.get_executor(), pump(self->channel_, *self->socket_, self, &self->inspect_),
                         asio::detached);
          co_return;
        }
      },
      asio::detached);
}

void Relay::close() {
  // Called from the pumps and from the thread the client library runs on;
  // the sockets are only touched on their executor.
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    if (self->socket_) self->socket_->close(ec);
    // The channel's pump ends with the channel, and the relay with it.
    asio::co_spawn(
        self->acceptor_.get_executor(),
        [self]() -> asio::awaitable<void> {
          auto closing = self->channel_.close();
          co_await std::move(closing);
        },
        asio::detached);
  });
}

}  // namespace tarno::core::database
