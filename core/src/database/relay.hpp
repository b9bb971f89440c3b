#pragma once
// The loopback end of a database route through SSH. The client library
// connects to 127.0.0.1:port(); the relay accepts one connection, and only
// from the socket whose local port the caller names, then copies bytes
// between it and the SSH channel. Anything else that connects meanwhile is
// closed at once, so no other local process can take the tunnel.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "tarno/core/ssh/channel.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::database {

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  static std::expected<std::shared_ptr<Relay>, protocol::RpcError> bind(boost::asio::any_io_executor executor,
                                                                        ssh::Channel channel);
  std::uint16_t port() const { return port_; }
  // Called on the relay's strand with each run of the server's bytes before
  // they go to the client. Set before serve(), or not at all.
  void inspect_server_bytes(std::function<void(std::string_view)> inspect) { inspect_ = std::move(inspect); }
  // Starts serving the client socket whose local port is `client_port`.
  void serve(std::uint16_t client_port);
  // Ends the relay, its listener and its channel; from any thread, and
  // more than once.
  void close();

  Relay(boost::asio::ip::tcp::acceptor acceptor, ssh::Channel channel, std::uint16_t port)
      : acceptor_(std::move(acceptor)), channel_(std::move(channel)), port_(port) {}

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  ssh::Channel channel_;
  std::uint16_t port_;
  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
  std::function<void(std::string_view)> inspect_;
  bool closed_ = false;
};

}  // namespace tarno::core::database
