/*
 * Suspends the calling coroutine once through its executor, then throws operation_aborted if a
 * cancellation has been recorded by then.
 */
#include "tarno/kernel/cancellation_point.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tarno::kernel {

namespace asio = boost::asio;

asio::awaitable<void> cancellation_point() {
  auto cs = co_await asio::this_coro::cancellation_state;
  // Without a connected slot no cancellation can arrive, so the caller continues without a
  // suspension.
  if (!cs.slot().is_connected()) co_return;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace tarno::kernel
