#pragma once
// TaskTracker: waits for a set of tasks to finish.
//
// spawn() starts a task (on a strand of its own) and counts it until it ends.
// wait() returns once the tracker is closed and no tracked task is left, so
// the usual shutdown is: stop the tasks by their own means, close(), then
// co_await wait(). Tasks may still be spawned after close(); wait() then
// waits for them too. An exception escaping a task ends only that task.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace tarno::kernel {

namespace detail {
struct TrackerState;
}

class TaskTracker {
 public:
  explicit TaskTracker(boost::asio::any_io_executor executor);
  TaskTracker(const TaskTracker&) = delete;
  TaskTracker& operator=(const TaskTracker&) = delete;

  void spawn(boost::asio::awaitable<void> task);
  void close();
  void reopen();
  bool is_closed() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  boost::asio::awaitable<void> wait() const;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<detail::TrackerState> state_;
};

}  // namespace tarno::kernel
