#include "connection_tasks.hpp"

#include <map>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "tarno/kernel/notify.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::daemon {

namespace asio = boost::asio;

struct ConnectionTasks::State {
  struct Task {
    explicit Task(Strand s) : strand(std::move(s)) {}
    Strand strand;
    asio::cancellation_signal signal;  // used on the strand only
  };
  mutable std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::shared_ptr<Task>> running;
  kernel::Notify ended;
};

ConnectionTasks::ConnectionTasks() : state_(std::make_shared<State>()) {}

ConnectionTasks::~ConnectionTasks() { abort(); }

void ConnectionTasks::spawn(Strand strand, asio::awaitable<void> task) {
  auto entry = std::make_shared<State::Task>(strand);
  std::uint64_t id = 0;
  {
    std::lock_guard lk(state_->mutex);
    id = state_->next++;
    state_->running.emplace(id, entry);
  }
  // The handler keeps the signal it is bound to alive until it has run.
  auto done = [state = state_, id, entry](std::exception_ptr) {
    {
      std::lock_guard lk(state->mutex);
      state->running.erase(id);
    }
    state->ended.notify_all();
  };
  asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(entry->signal.slot(), std::move(done)));
}

std::size_t ConnectionTasks::size() const {
  std::lock_guard lk(state_->mutex);
  return state_->running.size();
}

asio::awaitable<bool> ConnectionTasks::drain(std::chrono::steady_clock::duration limit) {
  auto state = state_;
  auto wait = [](std::shared_ptr<State> state) -> asio::awaitable<void> {
    for (;;) {
      auto listener = state->ended.listen();
      {
        std::lock_guard lk(state->mutex);
        if (state->running.empty()) co_return;
      }
      co_await listener.wait();
    }
  };
  auto waiting = wait(state);
  auto drained = co_await kernel::with_timeout(limit, std::move(waiting));
  co_return drained.has_value();
}

void ConnectionTasks::abort() {
  std::lock_guard lk(state_->mutex);
  for (auto& [id, task] : state_->running)
    asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace tarno::daemon
