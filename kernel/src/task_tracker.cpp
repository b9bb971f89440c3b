/*
 * Counts detached tasks and lets a caller wait until the tracker is closed and no task is live. A
 * spawn raises the count, the end of the task lowers it and notifies, and the waiter checks both
 * conditions again after each notification. Tasks hold the shared state themselves, so they may
 * outlive the tracker.
 */
#include "tarno/kernel/task_tracker.hpp"

#include "tarno/kernel/notify.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <cstdio>
#include <exception>
#include <mutex>

namespace tarno::kernel {

namespace asio = boost::asio;

namespace detail {

struct TrackerState {
  mutable std::mutex mutex;
  std::size_t live = 0;
  bool closed = false;
  Notify changed;
};

}  // namespace detail

namespace {

asio::awaitable<void> tracked(std::shared_ptr<detail::TrackerState> state, asio::awaitable<void> task) {
  // Exceptions stop here so that the count below still drops; otherwise wait() would not finish.
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnod: a tracked task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tarnod: a tracked task failed\n");
  }
  {
    std::lock_guard lk(state->mutex);
    --state->live;
  }
  state->changed.notify_all();
}

}  // namespace

TaskTracker::TaskTracker(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<detail::TrackerState>()) {}

void TaskTracker::spawn(asio::awaitable<void> task) {
  {
    // Counted before the launch, so a wait() after spawn also sees a task that has not started
    // yet.
    std::lock_guard lk(state_->mutex);
    ++state_->live;
  }
  asio::co_spawn(asio::make_strand(executor_), tracked(state_, std::move(task)), asio::detached);
}

void TaskTracker::close() {
  {
    std::lock_guard lk(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_all();
}

void TaskTracker::reopen() {
  // No notification: reopening can only keep a waiter waiting.
  std::lock_guard lk(state_->mutex);
  state_->closed = false;
}

bool TaskTracker::is_closed() const {
  std::lock_guard lk(state_->mutex);
  return state_->closed;
}

std::size_t TaskTracker::size() const {
  std::lock_guard lk(state_->mutex);
  return state_->live;
}

namespace {

asio::awaitable<void> wait_idle(std::shared_ptr<detail::TrackerState> state) {
  for (;;) {
    // Listening starts before the check, so that a change made between the check and the wait is
    // not missed.
    auto listener = state->changed.listen();
    {
      std::lock_guard lk(state->mutex);
      if (state->closed && state->live == 0) co_return;
    }
    co_await listener.wait();
  }
}

}  // namespace

asio::awaitable<void> TaskTracker::wait() const { return wait_idle(state_); }

}  // namespace tarno::kernel
