#pragma once
// Notify: wakes tasks waiting for "something changed", without saying what.
//
// notify_all() wakes exactly the listeners registered at that moment; one
// registered later is not woken by it. To wait for a condition without losing
// a wake-up between checking and waiting, register first:
//
//   auto listener = notify.listen();
//   if (!condition()) co_await listener.wait();
//
// notify_one() wakes the oldest listener, or, when none is registered, leaves
// one wake-up for the next listener. A listener woken by notify_one that is
// dropped or cancelled without consuming the wake-up hands it on.
//
// All members are thread-safe. A cancelled wait() throws
// boost::system::system_error(operation_aborted), as Asio operations do.
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tarno::kernel {

namespace detail {
class Waiter;
struct NotifyState;
}  // namespace detail

class Notify {
 public:
  class Listener {
   public:
    Listener() = default;
    Listener(Listener&&) noexcept = default;
    Listener& operator=(Listener&&) noexcept = default;

    // Returns once notified (at once if that already happened, or if the
    // Notify is gone). One-shot: the listener is spent afterwards, and a
    // second wait() returns at once.
    boost::asio::awaitable<void> wait();
    // As wait(), but a cancelled wait returns false instead of throwing, so
    // that a listener that loses a race costs no exception. True otherwise.
    boost::asio::awaitable<bool> wait_quietly();

   private:
    friend class Notify;
    explicit Listener(std::shared_ptr<detail::Waiter> w) : waiter_(std::move(w)) {}
    std::shared_ptr<detail::Waiter> waiter_;
  };

  // A callback in place of a waiting task, for an operation that stops
  // itself when the Notify fires: run once, on the notifying thread, at the
  // next notify_all() or when the Notify goes, unless detached first.
  // notify_one() leaves hooks alone. It runs under the Notify's lock, so once
  // detach() returns it neither runs nor will; it must not block or call
  // into the Notify.
  class Hook {
   public:
    using Fire = void (*)(Hook&);
    explicit Hook(Fire fire) : fire_(fire) {}
    ~Hook() { detach(); }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

    void detach();

   private:
    friend class Notify;
    friend struct detail::NotifyState;
    Fire fire_;
    std::shared_ptr<detail::NotifyState> state_;  // kept alive while attached
    Hook* prev_ = nullptr;                        // the links: under its lock
    Hook* next_ = nullptr;
    bool linked_ = false;
  };

  Notify();
  ~Notify();  // wakes every listener and fires every hook
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  Listener listen();
  // listen() and wait() in one.
  boost::asio::awaitable<void> notified();

  void notify_all();
  void notify_one();

  // Attaches `hook` (detached first if it is attached anywhere).
  void attach(Hook& hook);

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace tarno::kernel
