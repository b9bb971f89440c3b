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
// On one that does, Asio launches both sides from inside it, so that both
// have started before either can end and cancel the other (serialised.hpp).
// The operators stay Asio's own: a release build uses them as they are,
// and a debug build (every test build) stops at once where one runs on an
// executor that does not serialise.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "tarno/kernel/strand.hpp"

namespace tarno::kernel {

#ifndef NDEBUG
namespace detail {

inline void require_serialising(const boost::asio::any_io_executor& executor, const char* op) {
  if (serialises(executor)) return;
  std::fprintf(stderr,
               "tarno: `%s` of two awaitables on an executor that does not serialise (the runtime's pool): "
               "each side would cancel the other from another thread; run it on a strand\n",
               op);
  std::abort();
}

}  // namespace detail
#endif

namespace awaitable_operators {

#ifdef NDEBUG
using boost::asio::experimental::awaitable_operators::operator||;
using boost::asio::experimental::awaitable_operators::operator&&;
#else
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
#endif

}  // namespace awaitable_operators

}  // namespace tarno::kernel
