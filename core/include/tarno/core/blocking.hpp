#pragma once
// Blocking work (SQLite, the file system, slow library calls) runs on the
// runtime's blocking pool behind small process-wide permit pools, so that
// the async workers never block and a burst of blocking work stays bounded:
// at most 4 `run`, 2 `database` and 4 `recordings` jobs at once. Waiting for
// a permit is first come, first served and has no time limit; a caller that
// stops waiting before it has a permit runs nothing, and a job once started
// runs to its end, keeping its permit until then.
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

#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/semaphore.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::blocking {

using protocol::Error;

namespace detail {

kernel::Semaphore& run_gate();
kernel::Semaphore& database_gate();
kernel::Semaphore& recordings_gate();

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

Error closed_error();
Error job_error(kernel::BlockingError error);

template <class F>
boost::asio::awaitable<result_t<F>> gated(kernel::Semaphore& gate, F fn) {
  using R = kernel::detail::blocking_result_t<F>;
  auto permit = co_await gate.acquire();
  if (!permit) co_return std::unexpected(closed_error());
  // The permit travels with the job and is released on the pool thread
  // when the closure is destroyed, right after it returns.
  auto job = [permit = std::move(*permit), fn = std::move(fn)]() mutable -> R { return fn(); };
  auto spawned = kernel::spawn_blocking(std::move(job));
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
