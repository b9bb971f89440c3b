#pragma once
// Watch<T>: a cell holding the latest value of something, with a version that
// grows on every send, watched by any number of receivers.
//
// The Watch itself is the sending side; subscribe() makes receivers. Each
// receiver remembers the version it has seen: changed() returns as soon as
// the cell holds a version the receiver has not seen, and marks it seen; a
// receiver that misses several sends sees one change, and the latest value.
// Once the Watch is destroyed, changed() fails with WatchClosed when nothing
// new is left to see.
//
// Thread-safe. A cancelled changed() throws system_error(operation_aborted)
// and leaves the receiver's seen version unchanged.
#include "tarno/kernel/cancellation_point.hpp"
#include "tarno/kernel/notify.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace tarno::kernel {

struct WatchClosed {
  std::string_view message() const { return "the watched value's sender is gone"; }
};

namespace detail {

template <class T>
struct WatchCell {
  explicit WatchCell(T v) : value(std::move(v)) {}
  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::size_t receivers = 0;
  Notify changed;
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : cell_(other.cell_), seen_(other.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& other) noexcept : cell_(std::move(other.cell_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(cell_, other.cell_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!cell_) return;
    std::lock_guard lk(cell_->mutex);
    --cell_->receivers;
  }

  // The current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lk(cell_->mutex);
    return cell_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lk(cell_->mutex);
    seen_ = cell_->version;
    return cell_->value;
  }
  std::expected<bool, WatchClosed> has_changed() const {
    std::lock_guard lk(cell_->mutex);
    if (cell_->version != seen_) return true;
    if (cell_->closed) return std::unexpected(WatchClosed{});
    return false;
  }
  void mark_unchanged() {
    std::lock_guard lk(cell_->mutex);
    seen_ = cell_->version;
  }

  boost::asio::awaitable<std::expected<void, WatchClosed>> changed() {
    enum class Step { ready, closed, wait };
    for (bool suspended = false;; suspended = true) {
      auto listener = cell_->changed.listen();
      Step step;
      {
        std::lock_guard lk(cell_->mutex);
        step = cell_->version != seen_ ? Step::ready : cell_->closed ? Step::closed : Step::wait;
        if (step == Step::ready && suspended) seen_ = cell_->version;
      }
      if (step == Step::closed) co_return std::unexpected(WatchClosed{});
      if (step == Step::wait) {
        co_await listener.wait();
      } else if (suspended) {
        co_return std::expected<void, WatchClosed>{};
      } else {
        co_await cancellation_point();
      }
    }
  }

  // Waits until `pred(value)` holds, marks that value seen and returns it.
  template <class Pred>
  boost::asio::awaitable<std::expected<T, WatchClosed>> wait_for(Pred pred) {
    for (;;) {
      {
        std::lock_guard lk(cell_->mutex);
        if (pred(std::as_const(cell_->value))) {
          seen_ = cell_->version;
          co_return cell_->value;
        }
        seen_ = cell_->version;
      }
      if (auto r = co_await changed(); !r) co_return std::unexpected(r.error());
    }
  }

 private:
  template <class>
  friend class Watch;
  WatchReceiver(std::shared_ptr<detail::WatchCell<T>> cell, std::uint64_t seen) : cell_(std::move(cell)), seen_(seen) {
    attach();
  }
  void attach() {
    std::lock_guard lk(cell_->mutex);
    ++cell_->receivers;
  }

  std::shared_ptr<detail::WatchCell<T>> cell_;
  std::uint64_t seen_;
};

template <class T>
class Watch {
 public:
  explicit Watch(T initial) : cell_(std::make_shared<detail::WatchCell<T>>(std::move(initial))) {}
  ~Watch() {
    {
      std::lock_guard lk(cell_->mutex);
      cell_->closed = true;
    }
    cell_->changed.notify_all();
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Stores a new value, whether or not anybody watches, and wakes receivers.
  void send(T value) {
    {
      std::lock_guard lk(cell_->mutex);
      cell_->value = std::move(value);
      ++cell_->version;
    }
    cell_->changed.notify_all();
  }
  // Changes the value in place; `modify` returns whether it changed anything,
  // and only then do receivers see a new version.
  template <class F>
  bool send_if_modified(F modify) {
    {
      std::lock_guard lk(cell_->mutex);
      if (!modify(cell_->value)) return false;
      ++cell_->version;
    }
    cell_->changed.notify_all();
    return true;
  }
  template <class F>
  void send_modify(F modify) {
    send_if_modified([&](T& v) {
      modify(v);
      return true;
    });
  }

  T borrow() const {
    std::lock_guard lk(cell_->mutex);
    return cell_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lk(cell_->mutex);
    return cell_->version;
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(cell_->mutex);
    return cell_->receivers;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(cell_, version()); }

 private:
  std::shared_ptr<detail::WatchCell<T>> cell_;
};

}  // namespace tarno::kernel
