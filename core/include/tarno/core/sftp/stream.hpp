#pragma once
// SocketStream: a Session's Stream over an Asio socket of the local
// process (a connected stream socket or one end of a socket pair), for an
// SFTP server that is not behind SSH.
#include <sys/socket.h>

#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarno/core/sftp/session.hpp"

namespace tarno::core::sftp {

template <class Socket>
class SocketStream final : public Stream {
 public:
  explicit SocketStream(Socket socket) : socket_(std::move(socket)), executor_(socket_.get_executor()) {}

  boost::asio::any_io_executor executor() const override { return executor_; }

  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return std::pair{ec, n};
  }

  boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer buffer) override {
    auto [ec, n] =
        co_await boost::asio::async_write(socket_, buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    co_return ec;
  }

  // shutdown(2) on the descriptor is safe beside the reads and writes of
  // other threads, and ends them.
  boost::asio::awaitable<void> close() override {
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
    co_return;
  }

 private:
  Socket socket_;
  boost::asio::any_io_executor executor_;
};

template <class Socket>
std::unique_ptr<Stream> socket_stream(Socket socket) {
  return std::make_unique<SocketStream<Socket>>(std::move(socket));
}

}  // namespace tarno::core::sftp
