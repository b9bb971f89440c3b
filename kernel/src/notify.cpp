#include "tarno/kernel/notify.hpp"

#include "waiter.hpp"

namespace tarno::kernel {

namespace detail {

struct NotifyState final : WaitOwner {
  WaitList listeners;
  Notify::Hook* hooks = nullptr;
  bool stored = false;  // a notify_one that found nobody
  bool closed = false;

  void link_locked(Notify::Hook& hook) {
    hook.prev_ = nullptr;
    hook.next_ = hooks;
    if (hooks) hooks->prev_ = &hook;
    hooks = &hook;
    hook.linked_ = true;
  }

  void unlink_locked(Notify::Hook& hook) {
    if (!hook.linked_) return;
    if (hook.prev_)
      hook.prev_->next_ = hook.next_;
    else
      hooks = hook.next_;
    if (hook.next_) hook.next_->prev_ = hook.prev_;
    hook.prev_ = hook.next_ = nullptr;
    hook.linked_ = false;
  }

  // Each fired hook is unlinked first: its callback may be what ends its
  // owner's wait, and the owner's detach() then finds nothing to do.
  void fire_hooks_locked() {
    while (Notify::Hook* hook = hooks) {
      unlink_locked(*hook);
      hook->fire_(*hook);
    }
  }

  // `flag` on a waiter marks a wake-up by notify_one, which is handed on.
  void notify_one_locked(Wakeups& wakeups) {
    if (Waiter* w = listeners.pop_front()) {
      w->flag = true;
      wake_locked(*w, WaitState::woken, wakeups);
    } else {
      stored = true;
    }
  }

  void withdraw_locked(Waiter& w, Wakeups& wakeups) override {
    if (w.state == WaitState::queued)
      listeners.erase(w);
    else if (w.state == WaitState::woken && w.flag && !closed)
      notify_one_locked(wakeups);
  }
};

namespace {

boost::asio::awaitable<void> wait_listener(std::shared_ptr<Waiter> w) {
  if (w) co_await park(std::move(w));
}

boost::asio::awaitable<bool> wait_listener_quietly(std::shared_ptr<Waiter> w) {
  if (!w) co_return true;
  auto parked = park(std::move(w), OnCancel::returns);
  co_return co_await std::move(parked) != WaitState::withdrawn;
}

}  // namespace
}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() {
  detail::Wakeups wakeups;
  std::lock_guard lk(state_->mutex);
  state_->closed = true;
  while (detail::Waiter* w = state_->listeners.pop_front()) detail::wake_locked(*w, detail::WaitState::closed, wakeups);
  state_->fire_hooks_locked();
}

Notify::Listener Notify::listen() {
  auto w = std::make_shared<detail::Waiter>(state_);
  std::lock_guard lk(state_->mutex);
  if (state_->closed) {
    w->state = detail::WaitState::closed;
  } else if (state_->stored) {
    state_->stored = false;
    w->flag = true;
    w->state = detail::WaitState::woken;
  } else {
    state_->listeners.push_back(*w);
  }
  return Listener(std::move(w));
}

boost::asio::awaitable<void> Notify::Listener::wait() { return detail::wait_listener(std::move(waiter_)); }

boost::asio::awaitable<bool> Notify::Listener::wait_quietly() {
  return detail::wait_listener_quietly(std::move(waiter_));
}

boost::asio::awaitable<void> Notify::notified() { return listen().wait(); }

void Notify::notify_all() {
  detail::Wakeups wakeups;
  std::lock_guard lk(state_->mutex);
  while (detail::Waiter* w = state_->listeners.pop_front()) detail::wake_locked(*w, detail::WaitState::woken, wakeups);
  state_->fire_hooks_locked();
}

void Notify::attach(Hook& hook) {
  hook.detach();
  hook.state_ = state_;
  std::lock_guard lk(state_->mutex);
  state_->link_locked(hook);
}

void Notify::Hook::detach() {
  if (!state_) return;
  // Moved out first: the state may go with the last hook, after its lock.
  auto state = std::move(state_);
  std::lock_guard lk(state->mutex);
  state->unlink_locked(*this);
}

void Notify::notify_one() {
  detail::Wakeups wakeups;
  std::lock_guard lk(state_->mutex);
  state_->notify_one_locked(wakeups);
}

}  // namespace tarno::kernel
