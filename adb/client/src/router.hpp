#pragma once
// The router task's own context, shared by the event loop (session.cpp) and
// the handling of device packets (session_packets.cpp).
#include "keldaron/client/router_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace keldaron::client::session {

// A handler's verdict: continue (nullopt) or end the session with a reason.
using Step = std::optional<std::string>;

struct Router {
  Router(std::unique_ptr<transport::AdbTransport> t, SessionConfig c, std::shared_ptr<IncomingRouter> incoming)
      : transport(std::move(t)), config(c), state(std::move(incoming), c.last_local_id) {}

  std::unique_ptr<transport::AdbTransport> transport;
  SessionConfig config;
  RouterState state;

  // Writes a packet; a link error is the reason that ends the session.
  boost::asio::awaitable<Step> write(const protocol::AdbPacket& packet);
  // CLSE, OKAY or WRTE built and written; a build error ends the session too.
  boost::asio::awaitable<Step> write_empty(protocol::AdbCommand command, std::uint32_t first, std::uint32_t second);

  boost::asio::awaitable<Step> close_unknown_stream(std::uint32_t remote);
  boost::asio::awaitable<Step> close_invalid_stream(std::uint32_t local, std::uint32_t remote);
  boost::asio::awaitable<Step> reject_remote_open(std::uint32_t remote);

  boost::asio::awaitable<Step> handle_packet(std::expected<protocol::AdbPacket, transport::AdbTransportError> read);
  boost::asio::awaitable<Step> handle_okay(const protocol::AdbPacket& packet);
  boost::asio::awaitable<Step> handle_remote_open(const protocol::AdbPacket& packet);
  boost::asio::awaitable<Step> handle_remote_close(const protocol::AdbPacket& packet);
  boost::asio::awaitable<Step> handle_incoming_write(const protocol::AdbPacket& packet);
};

// Answers the reply channel; a requester that went away is ignored.
template <class T>
void answer(Reply<T>& reply, T value) {
  (void)reply.try_send(std::move(value));
}

}  // namespace keldaron::client::session
