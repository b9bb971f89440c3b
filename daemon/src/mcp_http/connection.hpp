#pragma once
// One connection of the MCP port, from its accept to its close: request
// after request on keep-alive, each routed by its target, then a short
// linger that reads and drops what a refused client still sends.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "endpoint.hpp"
#include "waiting_room.hpp"

namespace tarno::daemon::mcp_http {

// `seat` is the connection's place among the waiting ones, taken for
// `watch` when it was accepted.
boost::asio::awaitable<void> connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<Endpoint> ep,
                                        std::shared_ptr<StopWatch> watch, WaitingRoom::Seat seat);

}  // namespace tarno::daemon::mcp_http
