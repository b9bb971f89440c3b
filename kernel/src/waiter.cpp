#include "waiter.hpp"

#include "io_pool.hpp"

#include "tarno/kernel/cancellation_point.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cassert>
#include <thread>

namespace tarno::kernel::detail {

namespace asio = boost::asio;

class ParkedRegistry;

// A suspended coroutine: its completion handler, and a work-tracking copy of
// its executor so that io_context::run does not return while it waits.
struct Parked {
  // Boost 1.81's any_completion_handler move assignment recurses without
  // end; handlers are only ever move-constructed here.
  Parked(asio::any_completion_handler<void(WaitState)> h, asio::any_io_executor ex, Waiter* w)
      : handler(std::move(h)), executor(std::move(ex)), waiter(w) {}

  asio::any_completion_handler<void(WaitState)> handler;
  asio::any_io_executor executor;
  Waiter* waiter = nullptr;
  WaitState result = WaitState::woken;
  ParkedRegistry* registry = nullptr;  // set while registered
  // The registry it was woken out of, until its resumption is posted and
  // its executor (which may hold a strand of that context) is gone.
  ParkedRegistry* handed_from = nullptr;
  Parked* reg_prev = nullptr;
  Parked* reg_next = nullptr;
  Parked* next_wake = nullptr;
  // The worker it parked on, if any.
  asio::io_context* home = nullptr;

  // Resumed in the order they were woken.
  void push_to(Wakeups& wakeups) {
    next_wake = nullptr;
    if (wakeups.tail_)
      wakeups.tail_->next_wake = this;
    else
      wakeups.head_ = this;
    wakeups.tail_ = this;
  }
};

// Every coroutine parked on a primitive, per execution context. Asio destroys
// the handlers of its own pending operations when the context shuts down; the
// ones parked here are not Asio's, so this service does the same for them.
// Without it a coroutine still waiting at shutdown would keep itself alive
// through its waiter and leak.
class ParkedRegistry final : public asio::execution_context::service {
 public:
  using key_type = ParkedRegistry;
  static asio::execution_context::id id;

  explicit ParkedRegistry(asio::execution_context& ctx) : service(ctx) {}

  // Lock order: an owner's mutex, then this registry's. False once the
  // context has shut down.
  bool add(Parked& p) {
    std::lock_guard lk(mutex_);
    if (shut_down_) return false;
    p.registry = this;
    p.reg_prev = nullptr;
    p.reg_next = head_;
    if (head_) head_->reg_prev = &p;
    head_ = &p;
    return true;
  }

  // Leaves the registry for its resumption, which another thread (the
  // child reaper, say) may post: the context's shutdown waits for that post
  // and for the release of the waiter's executor, both of which still touch
  // this context's services.
  void hand_off(Parked& p) {
    std::lock_guard lk(mutex_);
    unlink(p);
    p.handed_from = this;
    in_flight_.fetch_add(1, std::memory_order_relaxed);
  }
  void settled() { in_flight_.fetch_sub(1, std::memory_order_release); }

  void remove(Parked& p) {
    std::lock_guard lk(mutex_);
    unlink(p);
  }

  void shutdown() override {
    for (;;) {
      std::shared_ptr<Waiter> w;
      {
        std::lock_guard lk(mutex_);
        shut_down_ = true;
        if (!head_) break;
        w = head_->waiter->shared_from_this();
      }
      std::unique_ptr<Parked> gone;
      {
        Wakeups wakeups;
        std::lock_guard lk(w->owner().mutex);
        if (!w->parked_) continue;
        if (w->state == WaitState::queued) w->owner().withdraw_locked(*w, wakeups);
        w->state = WaitState::withdrawn;
        gone = std::move(w->parked_);
        remove(*gone);
      }
      // Destroying the handler destroys the coroutine frames; never under a lock.
      gone.reset();
    }
    while (in_flight_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

 private:
  // With mutex_ held.
  void unlink(Parked& p) {
    if (p.reg_prev)
      p.reg_prev->reg_next = p.reg_next;
    else
      head_ = p.reg_next;
    if (p.reg_next) p.reg_next->reg_prev = p.reg_prev;
    p.registry = nullptr;
    p.reg_prev = p.reg_next = nullptr;
  }

  std::mutex mutex_;
  Parked* head_ = nullptr;
  bool shut_down_ = false;
  std::atomic<int> in_flight_{0};
};

asio::execution_context::id ParkedRegistry::id;

Wakeups::~Wakeups() {
  while (head_) {
    ParkedRegistry* from = head_->handed_from;
    {
      std::unique_ptr<Parked> p(head_);
      head_ = p->next_wake;
      auto ex = p->executor;
      note_post();
      if (p->home && !this_worker().context) {
        // Woken by a thread outside the workers (an SSH connection's, a
        // blocking job's): back to the worker it left, which resumes it in
        // place when its executor allows. Handed to the pool instead, it
        // would land on whichever worker is next and often wake a second
        // one (its socket's) before it gets anywhere.
        asio::post(*p->home, [ex, h = std::move(p->handler), r = p->result]() mutable {
          asio::dispatch(ex, [h = std::move(h), r]() mutable { std::move(h)(r); });
        });
      } else {
        asio::post(ex, [h = std::move(p->handler), r = p->result]() mutable { std::move(h)(r); });
      }
    }
    if (from) from->settled();
  }
}

void WaitList::push_back(Waiter& w) {
  assert(!w.list_);
  w.list_ = this;
  w.prev_ = tail_;
  w.next_ = nullptr;
  if (tail_)
    tail_->next_ = &w;
  else
    head_ = &w;
  tail_ = &w;
  ++size_;
}

void WaitList::erase(Waiter& w) {
  assert(w.list_ == this);
  if (w.prev_)
    w.prev_->next_ = w.next_;
  else
    head_ = w.next_;
  if (w.next_)
    w.next_->prev_ = w.prev_;
  else
    tail_ = w.prev_;
  w.list_ = nullptr;
  w.prev_ = w.next_ = nullptr;
  --size_;
}

Waiter* WaitList::pop_front() {
  Waiter* w = head_;
  if (w) erase(*w);
  return w;
}

Waiter::Waiter(std::shared_ptr<WaitOwner> owner, std::size_t amount) : amount(amount), owner_(std::move(owner)) {}

Waiter::~Waiter() {
  // A waiter can die queued or holding a grant when the coroutine that made it
  // never got to park (its frame destroyed first).
  withdraw(*this);
}

void wake_locked(Waiter& w, WaitState to, Wakeups& wakeups) {
  w.state = to;
  if (!w.parked_) return;
  Parked* p = w.parked_.release();
  if (p->registry) p->registry->hand_off(*p);
  p->result = to;
  p->push_to(wakeups);
}

void withdraw(Waiter& w) {
  Wakeups wakeups;
  std::lock_guard lk(w.owner().mutex);
  if (w.state == WaitState::queued || w.state == WaitState::woken) w.owner().withdraw_locked(w, wakeups);
  wake_locked(w, WaitState::withdrawn, wakeups);  // resumes it too, were it parked
}

namespace {

// Installed in the coroutine's cancellation slot while it is parked.
struct Canceller {
  std::weak_ptr<Waiter> weak;

  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    auto w = weak.lock();
    if (!w) return;
    Wakeups wakeups;
    std::lock_guard lk(w->owner().mutex);
    if (w->state != WaitState::queued) return;  // already woken: park hands it back
    w->owner().withdraw_locked(*w, wakeups);
    wake_locked(*w, WaitState::withdrawn, wakeups);
  }
};

}  // namespace

struct Parker {
  std::shared_ptr<Waiter> w;

  template <class Handler>
  void operator()(Handler&& handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    // On a worker, the registry of its own context: every context of the
    // runtime shuts down with it, and this one is not shared with the others.
    asio::io_context* own = this_worker().context;
    auto& registry = own ? asio::use_service<ParkedRegistry>(*own)
                         : asio::use_service<ParkedRegistry>(asio::query(ex, asio::execution::context));
    auto p = std::make_unique<Parked>(asio::any_completion_handler<void(WaitState)>(std::forward<Handler>(handler)),
                                      asio::prefer(ex, asio::execution::outstanding_work.tracked), w.get());

    Wakeups wakeups;
    std::lock_guard lk(w->owner().mutex);
    if (w->state != WaitState::queued) {
      p->result = w->state;
      p.release()->push_to(wakeups);
      return;
    }
    if (!registry.add(*p)) {
      // Nothing runs on this context any more: give up at once.
      w->owner().withdraw_locked(*w, wakeups);
      w->state = p->result = WaitState::withdrawn;
      p.release()->push_to(wakeups);
      return;
    }
    if (slot.is_connected()) slot.assign(Canceller{w});
    p->home = own;
    w->parked_ = std::move(p);
  }
};

asio::awaitable<WaitState> park(std::shared_ptr<Waiter> w, OnCancel on_cancel) {
  struct Guard {
    Waiter* w;
    bool armed = true;
    ~Guard() {
      if (armed) withdraw(*w);
    }
  } guard{w.get()};
  // With the guard armed, a withdrawn waiter has handed back what it held.
  auto cancelled = [&]() -> WaitState {
    if (on_cancel == OnCancel::throws) throw boost::system::system_error(asio::error::operation_aborted);
    return WaitState::withdrawn;
  };

  WaitState s;
  {
    std::lock_guard lk(w->owner().mutex);
    s = w->state;
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  // A coroutine already cancelled would throw at its next co_await of an
  // operation; the quiet form looks first.
  if (cs.cancelled() != asio::cancellation_type::none) co_return cancelled();
  if (s == WaitState::queued) {
    // Built outside the co_await expression: GCC 12 destroys some temporaries
    // of such an expression twice.
    auto parked = asio::async_initiate<const asio::use_awaitable_t<>&, void(WaitState)>(Parker{w}, asio::use_awaitable);
    s = co_await std::move(parked);
  } else if (cs.slot().is_connected()) {
    // Settled before we got here. Callers take what they waited for right
    // after park returns, so park must have suspended for them to be safe in
    // a race: this is cancellation_point(), without its exception.
    auto yielded = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await std::move(yielded);
    if (cs.cancelled() != asio::cancellation_type::none) co_return cancelled();
  }
  if (s == WaitState::withdrawn) co_return cancelled();
  if (s == WaitState::woken && cs.cancelled() != asio::cancellation_type::none)
    co_return cancelled();  // the guard hands it back
  guard.armed = false;
  {
    std::lock_guard lk(w->owner().mutex);
    w->state = WaitState::withdrawn;
  }
  co_return s;
}

}  // namespace tarno::kernel::detail
