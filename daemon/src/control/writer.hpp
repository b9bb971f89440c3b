#pragma once
#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarno/daemon/unix_socket.hpp"
#include "tarno/platform/bytes.hpp"

namespace tarno::daemon::control {

// Writes all of `bytes` within `limit`; false on a write error or when the
// time is up. What the socket takes at once is written without a timer.
boost::asio::awaitable<bool> write_all(UnixSocket& socket, std::string_view bytes,
                                       std::chrono::steady_clock::duration limit);

inline boost::asio::awaitable<bool> write_all(UnixSocket& socket, ByteView bytes,
                                              std::chrono::steady_clock::duration limit) {
  return write_all(socket, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), limit);
}

}  // namespace tarno::daemon::control
