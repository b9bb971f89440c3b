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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <type_traits>

namespace keldaron::sync::detail {

// One race's stop. The cancel, from whatever thread, is posted to the
// operation's executor and emitted there; the abandoned race's own
// cancellation is already on it.
class RaceStop : public model::TransferCancellation::Hook, public std::enable_shared_from_this<RaceStop> {
 public:
  RaceStop(model::TransferCancellation cancellation, boost::asio::any_io_executor executor)
      : cancellation_(std::move(cancellation)), executor_(std::move(executor)) {
    fire = &on_cancel;
  }
  RaceStop(const RaceStop&) = delete;
  RaceStop& operator=(const RaceStop&) = delete;
  // Also when the race's frame goes without ending, as at a shutdown.
  ~RaceStop() { cancellation_.detach(*this); }

  bool attach() { return cancellation_.attach(*this); }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  // On the executor only. The first stop wins; none after the end.
  void stop(boost::asio::cancellation_type type) {
    if (ended_ || stopped_) return;
    stopped_ = true;
    signal_.emit(type);
  }
  // Whether the cancellation won.
  bool end() {
    cancellation_.detach(*this);
    ended_ = true;
    return stopped_;
  }

 private:
  static void on_cancel(Hook& hook) {
    auto& self = static_cast<RaceStop&>(hook);
    // Empty only while the last owner waits in detach() for this call.
    if (auto owner = self.weak_from_this().lock()) {
      auto executor = owner->executor_;
      boost::asio::post(executor,
                        [owner = std::move(owner)] { owner->stop(boost::asio::cancellation_type::terminal); });
    }
  }

  model::TransferCancellation cancellation_;
  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_signal signal_;
  bool stopped_ = false;
  bool ended_ = false;
};

template <class T>
boost::asio::awaitable<std::expected<T, SyncError>> race(boost::asio::awaitable<T> op,
                                                         const model::TransferCancellation& cancellation) {
  namespace asio = boost::asio;
  if (cancellation.is_canceled()) co_return std::unexpected(SyncError::canceled());
  auto executor = co_await asio::this_coro::executor;
  auto stop = std::make_shared<RaceStop>(cancellation, executor);
  if (!stop->attach()) co_return std::unexpected(SyncError::canceled());
  // Abandoning the race abandons the operation. The slot is cleared when the
  // race resumes.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto outer = state.slot();
  if (outer.is_connected()) outer.assign([stop](asio::cancellation_type type) { stop->stop(type); });
  auto outcome = co_await asio::co_spawn(
      executor, std::move(op), asio::bind_cancellation_slot(stop->slot(), asio::as_tuple(asio::use_awaitable)));
  // Once stopped, how the operation ended is not the race's answer, be it
  // a value or an exception.
  if (stop->end()) co_return std::unexpected(SyncError::canceled());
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
