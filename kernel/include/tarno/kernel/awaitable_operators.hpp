#pragma once
// Asio's `a || b` and `a && b`, checked for where they run.
//
//   using namespace tarno::kernel::awaitable_operators;
//   auto either = co_await (read_reply() || stop.cancelled());
//
// Asio spawns both sides on the caller's executor with no executor of their
// own, so the side that ends cancels the other inline, from wherever it
// ended. That is sound only on an executor that runs one handler at a time
// (a strand, a worker's own context): on the runtime's pool executor the
// cancel meets the loser on another worker, clearing or re-arming its slot.
// The operators stay Asio's own; a use on an executor that does not
// serialise stops a debug build (every test build) at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "tarno/kernel/strand.hpp"

namespace tarno::kernel {

namespace detail {

inline void require_serialising([[maybe_unused]] const boost::asio::any_io_executor& executor,
                                [[maybe_unused]] const char* op) {
#ifndef NDEBUG
  if (serialises(executor)) return;
  std::fprintf(stderr,
               "tarno: `%s` of two awaitables on an executor that does not serialise (the runtime's pool): "
               "each side would cancel the other from another thread; run it on a strand\n",
               op);
  std::abort();
#endif
}

}  // namespace detail

namespace awaitable_operators {

template <class T, class U, class Executor>
auto operator||(boost::asio::awaitable<T, Executor> a, boost::asio::awaitable<U, Executor> b)
    -> decltype(boost::asio::experimental::awaitable_operators::operator||(std::move(a), std::move(b))) {
  detail::require_serialising(co_await boost::asio::this_coro::executor, "||");
  auto either = boost::asio::experimental::awaitable_operators::operator||(std::move(a), std::move(b));
  co_return co_await std::move(either);
}

template <class T, class U, class Executor>
auto operator&&(boost::asio::awaitable<T, Executor> a, boost::asio::awaitable<U, Executor> b)
    -> decltype(boost::asio::experimental::awaitable_operators::operator&&(std::move(a), std::move(b))) {
  detail::require_serialising(co_await boost::asio::this_coro::executor, "&&");
  auto both = boost::asio::experimental::awaitable_operators::operator&&(std::move(a), std::move(b));
  co_return co_await std::move(both);
}

}  // namespace awaitable_operators

}  // namespace tarno::kernel
