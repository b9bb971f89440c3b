#pragma once
// Multi-producer single-consumer channels, bounded and unbounded.
//
//   auto [tx, rx] = channel<Job>(16);        // or unbounded_channel<Job>()
//   co_await tx.send(job);                   // waits for room when bounded
//   while (auto job = co_await rx.recv()) …  // nullopt: all senders gone, drained
//
// Senders are copyable; a WeakSender does not keep the channel open and can
// be upgraded while some Sender still exists. The channel closes for senders
// when the receiver is dropped or close()d: sends then fail and hand the value
// back. The receiver still drains what was sent before.
//
// Bounded senders wait for room first come first served. recv() takes nothing
// when it is cancelled, so racing it against other operations (`rx.recv() ||
// timer`, see cancellation_point.hpp) loses no message.
//
// Thread-safe; one coroutine receives at a time. Cancelled waits throw
// system_error(operation_aborted); a send cancelled while it waits for room
// drops its value.
//
// A plain thread (the blocking pool's, or one of its own) may take either end
// with send_blocking() and recv_blocking(), which block the calling thread
// instead of suspending a coroutine. They must never run on an async worker:
// the worker would stop serving every other task meanwhile. The two kinds of
// use mix freely on one channel (a blocking producer feeding a coroutine, a
// coroutine feeding a blocking consumer).
#include "tarno/kernel/cancellation_point.hpp"
#include "tarno/kernel/notify.hpp"
#include "tarno/kernel/semaphore.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace tarno::kernel {

template <class T>
struct SendError {
  T value;
  std::string_view message() const { return "the channel is closed"; }
};

enum class TrySendFailure { full, closed };

template <class T>
struct TrySendError {
  TrySendFailure kind;
  T value;
  std::string_view message() const {
    return kind == TrySendFailure::full ? "the channel is full" : "the channel is closed";
  }
};

enum class TryRecvError { empty, disconnected };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::optional<std::size_t> capacity) {
    if (capacity) room = std::make_unique<Semaphore>(*capacity == 0 ? 1 : *capacity);
  }

  enum class Ready { value, empty, disconnected };

  Ready ready() const {
    std::lock_guard lk(mutex);
    if (!queue.empty()) return Ready::value;
    return senders == 0 || closed ? Ready::disconnected : Ready::empty;
  }

  std::optional<T> pop() {
    std::optional<T> v;
    {
      std::lock_guard lk(mutex);
      if (queue.empty()) return v;
      v.emplace(std::move(queue.front()));
      queue.pop_front();
    }
    if (room) {
      room->add_permits(1);
      wake_blocked_senders();
    }
    return v;
  }

  // Blocked senders look for room under `mutex`; bumping the generation under
  // it after the permit went back means none of them misses that permit.
  void wake_blocked_senders() {
    {
      std::lock_guard lk(mutex);
      if (blocked_senders == 0) return;
      ++room_generation;
    }
    blocked.notify_all();
  }

  // With a permit of `room` already forgotten when bounded.
  bool push(T& value) {
    {
      std::lock_guard lk(mutex);
      if (closed) return false;
      queue.push_back(std::move(value));
      if (blocked_receivers != 0) blocked.notify_all();
    }
    readable.notify_all();
    return true;
  }

  // The blocking forms of Sender::send and Receiver::recv.
  bool push_blocking(T& value) {
    if (!room) return push(value);
    std::optional<Permit> permit;
    {
      std::unique_lock lk(mutex);
      ++blocked_senders;
      for (;;) {
        if (closed) break;
        permit = room->try_acquire();
        if (permit) break;
        // The timed wait also covers a permit that an async sender gave back
        // when it was cancelled, which bumps no generation.
        const auto generation = room_generation;
        blocked.wait_for(lk, std::chrono::milliseconds(20), [&] { return closed || room_generation != generation; });
      }
      --blocked_senders;
    }
    if (!permit || !push(value)) return false;
    permit->forget();
    return true;
  }

  std::optional<T> pop_blocking() {
    {
      std::unique_lock lk(mutex);
      ++blocked_receivers;
      blocked.wait(lk, [&] { return !queue.empty() || senders == 0 || closed; });
      --blocked_receivers;
    }
    return pop();
  }

  void close() {
    {
      std::lock_guard lk(mutex);
      if (closed) return;
      closed = true;
      blocked.notify_all();
    }
    if (room) room->close();
    closed_notify.notify_all();
  }

  mutable std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool closed = false;  // by the receiver
  std::unique_ptr<Semaphore> room;
  Notify readable;
  Notify closed_notify;
  // Threads blocked in push_blocking / pop_blocking; guarded by `mutex`.
  std::condition_variable blocked;
  std::size_t blocked_senders = 0;
  std::size_t blocked_receivers = 0;
  std::uint64_t room_generation = 0;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<std::size_t> capacity);

template <class T>
class WeakSender {
 public:
  // A Sender, unless every Sender is gone already.
  std::optional<Sender<T>> upgrade() const {
    if (!state_) return std::nullopt;
    std::lock_guard lk(state_->mutex);
    if (state_->senders == 0) return std::nullopt;
    ++state_->senders;
    return Sender<T>(state_);
  }

 private:
  friend class Sender<T>;
  explicit WeakSender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lk(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lk(state_->mutex);
      last = --state_->senders == 0;
      if (last) state_->blocked.notify_all();
    }
    if (last) state_->readable.notify_all();
  }

  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) const {
    return send_on(state_, std::move(value));
  }

  std::expected<void, TrySendError<T>> try_send(T value) const {
    std::optional<Permit> permit;
    if (state_->room) {
      permit = state_->room->try_acquire();
      if (!permit) {
        auto kind = state_->room->is_closed() ? TrySendFailure::closed : TrySendFailure::full;
        return std::unexpected(TrySendError<T>{kind, std::move(value)});
      }
    }
    if (!state_->push(value)) return std::unexpected(TrySendError<T>{TrySendFailure::closed, std::move(value)});
    if (permit) permit->forget();
    return {};
  }

  // Completes once a send would find room (true), or once the receiver is
  // gone or closed (false). It takes nothing, so it can lose a race (`rx.recv()
  // || tx.wait_room()`) without effect, as send() cannot: a send that finds
  // room at once has sent even when another branch is reported first.
  boost::asio::awaitable<bool> wait_room() const { return wait_room_on(state_); }

  // Blocks the calling thread until there is room (bounded) and sends; the
  // value comes back when the receiver is gone or closed. Never on an async
  // worker.
  std::expected<void, SendError<T>> send_blocking(T value) const {
    if (!state_->push_blocking(value)) return std::unexpected(SendError<T>{std::move(value)});
    return {};
  }

  // Whether the receiver is gone or closed.
  bool is_closed() const {
    std::lock_guard lk(state_->mutex);
    return state_->closed;
  }
  // Returns once the receiver is gone or closed.
  boost::asio::awaitable<void> closed() const { return closed_on(state_); }

  WeakSender<T> downgrade() const { return WeakSender<T>(state_); }
  bool same_channel(const Sender& other) const { return state_ == other.state_; }

 private:
  friend class WeakSender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::optional<std::size_t>);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  static boost::asio::awaitable<std::expected<void, SendError<T>>> send_on(std::shared_ptr<detail::ChannelState<T>> st,
                                                                           T value) {
    std::optional<Permit> permit;
    if (st->room) {
      auto p = co_await st->room->acquire();
      if (!p) co_return std::unexpected(SendError<T>{std::move(value)});
      permit.emplace(std::move(*p));
    }
    if (!st->push(value)) co_return std::unexpected(SendError<T>{std::move(value)});
    if (permit) permit->forget();
    co_return std::expected<void, SendError<T>>{};
  }

  static boost::asio::awaitable<bool> wait_room_on(std::shared_ptr<detail::ChannelState<T>> st) {
    if (!st->room) {
      std::lock_guard lk(st->mutex);
      co_return !st->closed;
    }
    // The permit goes back at once: only its availability was asked.
    auto permit = co_await st->room->acquire();
    co_return permit.has_value();
  }

  static boost::asio::awaitable<void> closed_on(std::shared_ptr<detail::ChannelState<T>> st) {
    auto listener = st->closed_notify.listen();
    {
      std::lock_guard lk(st->mutex);
      if (st->closed) co_return;
    }
    co_await listener.wait();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    state_->close();
    std::deque<T> left;
    std::lock_guard lk(state_->mutex);
    left.swap(state_->queue);
  }

  // The next value; nullopt once every Sender is gone (or the receiver was
  // closed) and the buffer is drained.
  boost::asio::awaitable<std::optional<T>> recv() { return recv_on(state_); }

  std::expected<T, TryRecvError> try_recv() {
    if (auto v = state_->pop()) return std::move(*v);
    return std::unexpected(state_->ready() == detail::ChannelState<T>::Ready::disconnected ? TryRecvError::disconnected
                                                                                           : TryRecvError::empty);
  }

  // Completes once a value is queued or every sender is gone; takes nothing,
  // so that racing it (with try_recv() afterwards) can lose no value.
  boost::asio::awaitable<void> wait_ready() { return ready_on(state_); }
  // The same, but a cancel ends it with false instead of an exception: a
  // race run for every event costs its losers no throw.
  boost::asio::awaitable<bool> wait_ready_quietly() { return ready_quietly_on(state_); }

  // For a task that races this queue against an operation of its own
  // without a second task: `hook` fires once a value may have come or the
  // last sender went (see Notify::Hook). False, attaching nothing, when
  // that is so already.
  bool attach_ready_hook(Notify::Hook& hook) {
    state_->readable.attach(hook);
    if (state_->ready() == detail::ChannelState<T>::Ready::empty) return true;
    hook.detach();
    return false;
  }

  // Blocks the calling thread until a value comes; nullopt as recv() gives
  // it. Never on an async worker.
  std::optional<T> recv_blocking() { return state_->pop_blocking(); }

  // Refuses further sends; what is buffered can still be received.
  void close() { state_->close(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::optional<std::size_t>);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  static boost::asio::awaitable<void> ready_on(std::shared_ptr<detail::ChannelState<T>> st) {
    const bool ready = co_await ready_quietly_on(std::move(st));
    if (!ready) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  static boost::asio::awaitable<bool> ready_quietly_on(std::shared_ptr<detail::ChannelState<T>> st) {
    using Ready = typename detail::ChannelState<T>::Ready;
    for (;;) {
      if (st->ready() != Ready::empty) co_return true;
      auto listener = st->readable.listen();
      if (st->ready() != Ready::empty) co_return true;
      if (!co_await listener.wait_quietly()) co_return false;
    }
  }

  static boost::asio::awaitable<std::optional<T>> recv_on(std::shared_ptr<detail::ChannelState<T>> st) {
    using Ready = typename detail::ChannelState<T>::Ready;
    // Taking a value happens only right after a suspension, so that a recv
    // that loses a race has taken nothing (see cancellation_point.hpp).
    bool suspended = false;
    for (;;) {
      auto ready = st->ready();
      if (ready == Ready::empty) {
        auto listener = st->readable.listen();
        ready = st->ready();
        if (ready == Ready::empty) {
          co_await listener.wait();
          suspended = true;
          continue;
        }
      }
      if (ready == Ready::disconnected) co_return std::nullopt;
      if (!suspended) {
        co_await cancellation_point();
        suspended = true;
        continue;
      }
      if (auto v = st->pop()) co_return v;
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The two below are what callers use.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<std::size_t> capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// A channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  return make_channel<T>(capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(std::nullopt);
}

}  // namespace tarno::kernel
