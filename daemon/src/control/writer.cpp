/*
 * Tries one direct write first and starts a timed asynchronous write only for what is left over.
 */
#include "writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarno/kernel/timeout.hpp"

namespace tarno::daemon::control {

namespace asio = boost::asio;

asio::awaitable<bool> write_all(UnixSocket& socket, std::string_view bytes, std::chrono::steady_clock::duration limit) {
  boost::system::error_code ec;
  // Without non-blocking mode, the direct write could stall the thread on a full socket, outside
  // the time limit.
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  const std::size_t n = socket.write_some(asio::buffer(bytes), ec);
  if (!ec && n == bytes.size()) co_return true;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  // A would-block error means nothing was taken, so all bytes remain; if 4 of 10 went out, the
  // last 6 do.
  const auto rest = ec ? bytes : bytes.substr(n);
  auto write = asio::async_write(socket, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
  auto written = co_await kernel::with_timeout(limit, std::move(write));
  co_return written && !std::get<0>(*written);
}

}  // namespace tarno::daemon::control
