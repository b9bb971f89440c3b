/*
 * Hands out counted permits to coroutines, first come first served. When enough are free, try_take
 * takes them without a lock; otherwise acquire_many queues a waiter under the mutex, to be ended
 * by a later release or by close. Permits and pending waits share the state, so a Permit can give
 * back its count after the semaphore is gone.
 */
#include "tarno/kernel/semaphore.hpp"

#include "semaphore_state.hpp"

namespace tarno::kernel {

Permit::Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
    : state_(std::move(state)), count_(count) {}

Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  // Without this check a self-move would release the permit it is meant to keep.
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() {
  if (state_ && count_ != 0) state_->release(count_);
  state_.reset();
  count_ = 0;
}

void Permit::forget() {
  state_.reset();
  count_ = 0;
}

namespace {

using AcquireResult = std::expected<Permit, SemaphoreClosed>;

template <class T>
boost::asio::awaitable<T> ready(T value) {
  co_return value;
}

}  // namespace

boost::asio::awaitable<AcquireResult> Semaphore::wait_for_permits(std::shared_ptr<detail::SemaphoreState> state,
                                                                  std::shared_ptr<detail::Waiter> w) {
  // Read before w is moved into park. On a wake, grant_locked has already subtracted n, so the
  // Permit only takes over the count.
  const std::size_t n = w->amount;
  if (co_await detail::park(std::move(w)) == detail::WaitState::closed) co_return std::unexpected(SemaphoreClosed{});
  co_return Permit(std::move(state), n);
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() { close(); }

boost::asio::awaitable<AcquireResult> Semaphore::acquire_many(std::size_t n) {
  if (state_->try_take(n)) return ready<AcquireResult>(Permit(state_, n));
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lk(state_->mutex);
    if (state_->closed) return ready<AcquireResult>(std::unexpected(SemaphoreClosed{}));
    // From here on the permits change only under the lock.
    state_->word.fetch_or(detail::SemaphoreState::kSlow, std::memory_order_acq_rel);
    // A release may have come between the failed try_take and kSlow: with 2 permits and n = 3, one
    // returned permit makes the request fit. Queued instead, it would wait for yet another
    // release.
    if (state_->queue.empty() && state_->permits() >= n) {
      state_->word.fetch_sub(n, std::memory_order_acq_rel);
      state_->word.fetch_and(~detail::SemaphoreState::kSlow, std::memory_order_acq_rel);
      return ready<AcquireResult>(Permit(state_, n));
    }
    w = std::make_shared<detail::Waiter>(state_, n);
    state_->queue.push_back(*w);
  }
  return wait_for_permits(state_, std::move(w));
}

std::optional<Permit> Semaphore::try_acquire_many(std::size_t n) {
  if (!state_->try_take(n)) return std::nullopt;
  return Permit(state_, n);
}

// Can be nonzero while try_acquire fails: 3 free permits stay put while a request for 5 heads the
// queue.
std::size_t Semaphore::available() const { return state_->permits(); }

void Semaphore::add_permits(std::size_t n) { state_->release(n); }

void Semaphore::close() {
  // Declared before the lock, so it is destroyed after the mutex is released.
  detail::Wakeups wakeups;
  std::lock_guard lk(state_->mutex);
  state_->closed = true;
  state_->word.fetch_or(detail::SemaphoreState::kSlow, std::memory_order_acq_rel);
  while (detail::Waiter* w = state_->queue.pop_front()) detail::wake_locked(*w, detail::WaitState::closed, wakeups);
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(state_->mutex);
  return state_->closed;
}

}  // namespace tarno::kernel
