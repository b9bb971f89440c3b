#pragma once
#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarno/daemon/unix_socket.hpp"

namespace tarno::daemon::control {

// Writes all of `bytes` within `limit`; false on a write error or when the
// time is up. What the socket takes at once is written without a timer.
boost::asio::awaitable<bool> write_all(UnixSocket& socket, std::string_view bytes,
                                       std::chrono::steady_clock::duration limit);

}  // namespace tarno::daemon::control
