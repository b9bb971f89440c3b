#pragma once
// The biased race of the cancellable operations: the cancellation is looked
// at first, then the operation runs against cancelled(); a won cancellation
// abandons the operation.
#include "keldaron/sync/error.hpp"
#include "keldaron/sync/model.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <expected>
#include <variant>

namespace keldaron::sync::detail {

template <class T>
boost::asio::awaitable<std::expected<T, SyncError>> race(boost::asio::awaitable<T> op,
                                                         const model::TransferCancellation& cancellation) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (cancellation.is_canceled()) co_return std::unexpected(SyncError::canceled());
  // The quiet wait: the operation wins nearly every race, and the loser's
  // cancellation must not cost an exception per read. It ends first only
  // when canceled, or when this race itself is abandoned.
  auto outcome = co_await (cancellation.cancelled_quietly() || std::move(op));
  if (outcome.index() == 0) co_return std::unexpected(SyncError::canceled());
  co_return std::get<1>(std::move(outcome));
}

}  // namespace keldaron::sync::detail

// Awaits `expr`, an awaitable of an expected, into `var`; its error ends the
// calling coroutine with that error.
#define SYNC_TRY(var, expr)   \
  auto var = co_await (expr); \
  if (!var) co_return std::unexpected(std::move(var.error()))
