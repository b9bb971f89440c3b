#pragma once
// with_timeout(): the one way to put a time limit on an operation.
//
//   auto r = co_await with_timeout(5s, read_reply());
//   if (!r) … r.error() is TimedOut
//
// The operation and a timer run side by side; whichever ends first cancels the
// other through its cancellation slot, and both have ended when with_timeout
// returns. A value the operation produced wins even if it came together with
// the deadline. An exception of the operation is passed on, except the one it
// throws because the deadline cancelled it. Cancelling with_timeout itself
// cancels both and throws system_error(operation_aborted). The timer lives on
// the caller's worker, so that a wait its operation ends wakes no other one.
//
// It may be called on any executor the runtime hands out, with the same
// outcomes: on a strand or a worker's own context both sides run there; on
// the bare pool they run on a strand of their own (run_serialised), and the
// caller resumes on the pool.
#include "tarno/kernel/detail/store_result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>

namespace tarno::kernel {

struct TimedOut {
  std::string_view message() const { return "the operation timed out"; }
};

namespace detail {
boost::asio::awaitable<void> run_with_deadline(std::chrono::steady_clock::duration limit,
                                               boost::asio::awaitable<void> op);
}

template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> with_timeout(std::chrono::steady_clock::duration limit,
                                                                boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    bool done = false;
    co_await detail::run_with_deadline(limit, detail::store_result(std::move(op), done));
    if (done) co_return std::expected<void, TimedOut>{};
  } else {
    std::optional<T> out;
    co_await detail::run_with_deadline(limit, detail::store_result(std::move(op), out));
    if (out) co_return std::move(*out);
  }
  co_return std::unexpected(TimedOut{});
}

// Suspends for `duration`; cancellable.
boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);

}  // namespace tarno::kernel
