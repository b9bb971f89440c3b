#include "tarno/kernel/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarno::kernel {

namespace asio = boost::asio;

namespace detail {

asio::awaitable<void> run_with_deadline(std::chrono::steady_clock::duration limit, asio::awaitable<void> op) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred));
  auto both = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, op_error, timer_error] = co_await std::move(both);
  const bool deadline_passed = !timer_error;
  if (order[0] == 1 && deadline_passed) co_return;  // timed out; the op's own exception is the abort
  // Otherwise the op ended first, or both were cancelled from outside.
  if (op_error) std::rethrow_exception(op_error);
}

}  // namespace detail

asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tarno::kernel
