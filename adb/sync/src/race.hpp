#pragma once
// The biased race of the cancellable operations: the cancellation is looked
// at first, then the operation runs until it ends or the cancel stops it; a
// won cancellation abandons the operation.
//
// The cancel reaches the operation through a hook on the handle, not through
// a task waiting for it: a race is run for nearly every read of a transfer and
// the operation wins nearly all of them, so a waiting task and the group that
// joins it to the operation were most of a small transfer's cost.
#include "keldaron/sync/error.hpp"
#include "keldaron/sync/model.hpp"

#include "tarno/kernel/posted_stop.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <type_traits>

namespace keldaron::sync::detail {

template <class T>
boost::asio::awaitable<std::expected<T, SyncError>> race(boost::asio::awaitable<T> op,
                                                         const model::TransferCancellation& cancellation) {
  if (cancellation.is_canceled()) co_return std::unexpected(SyncError::canceled());
  auto stop = std::make_shared<tarno::kernel::PostedStop>(co_await boost::asio::this_coro::executor);
  tarno::kernel::StopHook hook(*stop);
  if (!cancellation.attach(hook)) co_return std::unexpected(SyncError::canceled());
  auto outcome = co_await stop->run(std::move(op));
  hook.detach();
  // Once stopped, how the operation ended is not the race's answer, be it
  // a value or an exception.
  if (stop->stopped()) co_return std::unexpected(SyncError::canceled());
  if (auto error = std::get<0>(outcome)) std::rethrow_exception(error);
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<T, SyncError>{};
  } else {
    co_return std::move(std::get<1>(outcome));
  }
}

}  // namespace keldaron::sync::detail

// Awaits `expr`, an awaitable of an expected, into `var`; its error ends the
// calling coroutine with that error.
#define SYNC_TRY(var, expr)   \
  auto var = co_await (expr); \
  if (!var) co_return std::unexpected(std::move(var.error()))
