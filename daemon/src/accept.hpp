#pragma once
// Accepting on the daemon's listening sockets (tarnod.sock, wire.sock and
// the MCP port). An accept that fails for want of descriptors, buffers or
// memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) says nothing about the listener:
// any local process can cause it by opening connections. So it waits a
// little and tries again, as long as it takes, and never ends the
// listener; the connections waiting in the backlog are taken once
// descriptors are free again. So does an error that belongs to the one
// connection being accepted (ECONNABORTED, EPROTO, a network error). Every
// other error is the caller's.
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tarno::daemon {

bool is_transient_accept_error(const boost::system::error_code& ec);

// The pauses of one listener: 10 ms after the first failure, doubled after
// each further one up to 1 s, and back to 10 ms once an accept succeeds.
// A failure is printed as "<label>: <error>" on standard error, at most
// once a minute.
class AcceptPause {
 public:
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kLongest{1000};
  static constexpr std::chrono::seconds kReportEvery{60};

  explicit AcceptPause(std::string label) : label_(std::move(label)) {}

  // How long to wait after `ec` before the next try.
  std::chrono::milliseconds failed(const boost::system::error_code& ec);
  void succeeded() { next_ = kFirst; }

 private:
  std::string label_;
  std::chrono::milliseconds next_ = kFirst;
  std::chrono::steady_clock::time_point reported_{};
  bool ever_reported_ = false;
};

// The next connection, its socket bound to `executor`; or the error that is
// not about resources (operation_aborted when the wait is cancelled).
template <class Acceptor, class Executor>
boost::asio::awaitable<std::pair<boost::system::error_code, typename Acceptor::protocol_type::socket>>
accept_connection(Acceptor& acceptor, const Executor& executor, AcceptPause& pause) {
  namespace asio = boost::asio;
  using Socket = typename Acceptor::protocol_type::socket;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(executor, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      pause.succeeded();
      co_return std::pair{ec, Socket(std::move(socket))};
    }
    if (!is_transient_accept_error(ec)) co_return std::pair{ec, Socket(acceptor.get_executor())};
    asio::steady_timer timer(acceptor.get_executor(), pause.failed(ec));
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return std::pair{waited, Socket(acceptor.get_executor())};
  }
}

}  // namespace tarno::daemon
