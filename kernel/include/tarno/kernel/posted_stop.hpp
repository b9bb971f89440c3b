#pragma once
// PostedStop: one operation run so that any thread can stop it, with the
// stop delivered on the operation's own executor.
//
//   auto stop = std::make_shared<PostedStop>(co_await this_coro::executor);
//   hook fired on some thread → stop->request();
//   auto outcome = co_await stop->run(read_something());  // {exception, value}
//   if (stop->stopped()) … the operation was cancelled (or finished anyway)
//
// request() posts the stop to the executor, where it emits the operation's
// cancellation signal, once, unless the operation has ended by then. Being
// cancelled while in run() stops the operation the same way. This takes the
// place of a parallel group with a task that waits for the stop: one
// spawned operation instead of two and the group, for races the operation
// nearly always wins.
//
// The executor must run one handler at a time (a strand, or an io_context
// of one thread): the posted stop and the end of run() touch the same state
// without a lock.
#include "tarno/kernel/notify.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <tuple>
#include <type_traits>

namespace tarno::kernel {

template <class T>
using StoppableOutcome =
    std::conditional_t<std::is_void_v<T>, std::tuple<std::exception_ptr>, std::tuple<std::exception_ptr, T>>;

class PostedStop : public std::enable_shared_from_this<PostedStop> {
 public:
  explicit PostedStop(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  PostedStop(const PostedStop&) = delete;
  PostedStop& operator=(const PostedStop&) = delete;

  // From any thread, also from under another object's lock: it only posts.
  // Nothing once the last owner is letting go of the stop.
  void request() {
    if (auto self = weak_from_this().lock()) {
      auto executor = self->executor_;
      boost::asio::post(executor, [self = std::move(self)] { self->stop(boost::asio::cancellation_type::terminal); });
    }
  }

  // On the executor: whether the operation was stopped.
  bool stopped() const { return stopped_; }

  // Runs `op` on the executor; once only. Its exception is handed back,
  // not thrown.
  template <class T>
  boost::asio::awaitable<StoppableOutcome<T>> run(boost::asio::awaitable<T> op) {
    namespace asio = boost::asio;
    auto self = shared_from_this();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // Cleared by the awaitable machinery when this coroutine resumes.
    auto outer = state.slot();
    if (outer.is_connected()) outer.assign([self](asio::cancellation_type type) { self->stop(type); });
    auto outcome = co_await asio::co_spawn(
        executor_, std::move(op), asio::bind_cancellation_slot(signal_.slot(), asio::as_tuple(asio::use_awaitable)));
    ended_ = true;
    co_return outcome;
  }

 private:
  void stop(boost::asio::cancellation_type type) {
    if (ended_ || stopped_) return;
    stopped_ = true;
    signal_.emit(type);
  }

  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_signal signal_;
  bool stopped_ = false;
  bool ended_ = false;
};

// A Notify hook that asks `stop` to stop its operation. It goes before the
// stop it points to.
class StopHook final : public Notify::Hook {
 public:
  explicit StopHook(PostedStop& stop) : Hook(&on_fire), stop_(stop) {}
  // Detached here, not by ~Hook: a fire on another thread between the two
  // would read stop_ of an object already destroyed.
  ~StopHook() { detach(); }

 private:
  static void on_fire(Hook& hook) { static_cast<StopHook&>(hook).stop_.request(); }
  PostedStop& stop_;
};

}  // namespace tarno::kernel
