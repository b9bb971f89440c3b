#include "tarno/kernel/timeout.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "io_pool.hpp"
#include "tarno/kernel/branch.hpp"
#include "tarno/kernel/serialised.hpp"

namespace tarno::kernel {

namespace asio = boost::asio;

namespace detail {

namespace {

// The worker the caller runs on, when it is one. A timer made from a pool
// executor would land on any worker, which its cancellation must then wake
// to hand back the aborted wait, and the caller would resume over there.
asio::any_io_executor timer_home(const asio::any_io_executor& caller) {
  if (asio::io_context* own = this_worker().context) return own->get_executor();
  return caller;
}

// The race itself, on a serialising executor where both sides start before
// either can end.
asio::awaitable<void> race_deadline(std::chrono::steady_clock::duration limit, asio::awaitable<void> op) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(timer_home(ex), limit);
  auto group = asio::experimental::make_parallel_group(branch_on(ex, std::move(op)),
                                                       timer.async_wait(asio::bind_executor(ex, asio::deferred)));
  auto both = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, op_error, timer_error] = co_await std::move(both);
  const bool deadline_passed = !timer_error;
  if (order[0] == 1 && deadline_passed) co_return;  // timed out; the op's own exception is the abort
  // Otherwise the op ended first, or both were cancelled from outside.
  if (op_error) std::rethrow_exception(op_error);
}

}  // namespace

asio::awaitable<void> run_with_deadline(std::chrono::steady_clock::duration limit, asio::awaitable<void> op) {
  // The deadline cancels the operation from where the timer's end runs, and
  // the operation's end cancels the timer from where it ends: both run on
  // one serialising executor, so that neither cancel meets the other side
  // clearing or re-arming its slot on another worker.
  auto raced = run_serialised(race_deadline(limit, std::move(op)));
  co_await std::move(raced);
}

}  // namespace detail

asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tarno::kernel
