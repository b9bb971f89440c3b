#pragma once
// Blocking work (SQLite, the file system, slow library calls) runs on the
// runtime's blocking pool behind small process-wide gates, so that the async
// workers never block and a burst of blocking work stays bounded: at most 4
// `run`, 2 `database` and 4 `recordings` jobs at once. Waiting for a place is
// first come, first served and has no time limit; a caller that stops
// waiting before its job started runs nothing, and a job once started runs
// to its end, keeping its place until then.
//
//   auto hosts = co_await blocking::database([core] { return core->store().list<HostProfile>("hosts"); });
//
// Capture by value (or shared ownership), never by reference to the caller's
// frame: a job that has started runs to its end even when its caller is
// cancelled and gone.
//
// A closure that returns std::expected<U, E> gives std::expected<U, Error>
// (E converted); any other closure's value V gives std::expected<V, Error>.
#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarno/kernel/blocking_gate.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::blocking {

using protocol::Error;

namespace detail {

kernel::BlockingGate& run_gate();
kernel::BlockingGate& database_gate();
kernel::BlockingGate& recordings_gate();

template <class T>
struct is_expected : std::false_type {};
template <class U, class E>
struct is_expected<std::expected<U, E>> : std::true_type {};

template <class R>
struct flattened {
  using type = std::expected<R, Error>;
};
template <class U, class E>
struct flattened<std::expected<U, E>> {
  using type = std::expected<U, Error>;
};

template <class F>
using result_t = typename flattened<kernel::detail::blocking_result_t<F>>::type;

Error job_error(kernel::BlockingError error);

template <class F>
boost::asio::awaitable<result_t<F>> gated(kernel::BlockingGate& gate, F fn) {
  using R = kernel::detail::blocking_result_t<F>;
  auto spawned = kernel::spawn_blocking(gate, std::move(fn));
  auto outcome = co_await std::move(spawned);
  if (!outcome) co_return std::unexpected(job_error(std::move(outcome.error())));
  if constexpr (is_expected<R>::value) {
    auto& value = *outcome;
    if (!value) co_return std::unexpected(Error(std::move(value.error())));
    if constexpr (std::is_void_v<typename R::value_type>)
      co_return result_t<F>{};
    else
      co_return std::move(*value);
  } else if constexpr (std::is_void_v<R>) {
    co_return result_t<F>{};
  } else {
    co_return std::move(*outcome);
  }
}

}  // namespace detail

template <class F>
boost::asio::awaitable<detail::result_t<F>> run(F fn) {
  return detail::gated(detail::run_gate(), std::move(fn));
}

template <class F>
boost::asio::awaitable<detail::result_t<F>> database(F fn) {
  return detail::gated(detail::database_gate(), std::move(fn));
}

template <class F>
boost::asio::awaitable<detail::result_t<F>> recordings(F fn) {
  return detail::gated(detail::recordings_gate(), std::move(fn));
}

}  // namespace tarno::core::blocking
