#pragma once
// The parking machinery every primitive of this library is built on.
//
// A primitive (the "owner") keeps its state and a queue of Waiters under one
// std::mutex. A coroutine that cannot proceed gets a Waiter queued under that
// mutex at call time, then suspends in park(). Whoever changes the state wakes
// waiters under the mutex, but their coroutines are resumed only after the
// mutex is released, by posting to each coroutine's own executor.
//
// Cancellation: a parked waiter installs a handler in the coroutine's
// cancellation slot. If it is still queued when cancelled, it leaves the queue
// and the owner passes on whatever it was blocking. If it had already been
// woken (a permit, a lock, a notification granted to it) when the coroutine
// turns out to be cancelled, the grant is handed back instead of being kept, so
// that a waiter that loses a race (`a || b`) never takes anything with it.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>

namespace tarno::kernel::detail {

enum class WaitState : unsigned char {
  queued,     // in the owner's queue, waiting
  woken,      // granted what it waited for, not consumed yet
  closed,     // the owner shut down under it
  withdrawn,  // gave up, or consumed its grant
};

class Waiter;
struct Parked;

// Completions collected under an owner's mutex and posted after it is
// released: the destructor posts. Declare it before the lock.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups();

 private:
  friend void wake_locked(Waiter&, WaitState, Wakeups&);
  friend struct Parked;
  Parked* head_ = nullptr;
  Parked* tail_ = nullptr;
};

class WaitOwner {
 public:
  virtual ~WaitOwner() = default;

  // Guards the owner's state and the state of every one of its waiters.
  std::mutex mutex;

  // With `mutex` held: the coroutine behind `w` gives up while `w` is queued
  // or woken but unconsumed. The owner unlinks it and hands on whatever it was
  // holding or blocking. The caller marks it withdrawn afterwards.
  virtual void withdraw_locked(Waiter& w, Wakeups& wakeups) = 0;
};

// Intrusive FIFO of waiters; the owner's mutex guards it.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  Waiter* front() const { return head_; }
  void push_back(Waiter& w);
  void erase(Waiter& w);
  Waiter* pop_front();

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t size_ = 0;
};

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  explicit Waiter(std::shared_ptr<WaitOwner> owner, std::size_t amount = 1);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  WaitOwner& owner() const { return *owner_; }
  bool linked() const { return list_ != nullptr; }

  // Both guarded by the owner's mutex.
  WaitState state = WaitState::queued;
  std::size_t amount;  // what the waiter asks for (permits), owner-defined
  bool flag = false;   // owner-defined

 private:
  friend class WaitList;
  friend void wake_locked(Waiter&, WaitState, Wakeups&);
  friend struct Parker;
  friend class ParkedRegistry;

  std::shared_ptr<WaitOwner> owner_;
  WaitList* list_ = nullptr;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  std::unique_ptr<Parked> parked_;  // the suspended coroutine, once parked
};

// With the owner's mutex held, on a waiter the owner has already unlinked:
// records `to` and schedules the coroutine's resumption if it is parked.
void wake_locked(Waiter& w, WaitState to, Wakeups& wakeups);

// Gives up `w` from outside park (a listener dropped unused, a frame destroyed
// before it parked): the owner hands on what `w` held or blocked.
void withdraw(Waiter& w);

// Suspends until `w` leaves the queued state and returns that state (woken or
// closed), marking a grant as consumed: `w` is then no longer the owner's
// concern. When `w` was settled already it only passes a cancellation_point(),
// so that the caller, which takes its grant right after, has suspended. When
// the coroutine is cancelled, whatever was granted to `w` by then is handed
// back, and park throws system_error(operation_aborted), or, with
// OnCancel::returns, returns WaitState::withdrawn: a branch that loses a race
// then ends without an exception.
enum class OnCancel : unsigned char { throws, returns };
boost::asio::awaitable<WaitState> park(std::shared_ptr<Waiter> w, OnCancel on_cancel = OnCancel::throws);

}  // namespace tarno::kernel::detail
