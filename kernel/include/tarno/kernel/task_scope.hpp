#pragma once
// TaskScope: background tasks that must stop together.
//
// The scope spawns each task onto the runtime (on a strand of its own), keeps
// count of it and tells its owner how it ended, one TaskExit per task, in the
// order the tasks end. Its CancellationToken is its own, not a child of any
// other: only stop() or destroying the scope cancels the tasks.
//
//   TaskScope scope(executor);
//   scope.spawn(maintenance());
//   …
//   scope.stop();
//   while (auto exit = co_await scope.next_exit()) …
//
// A task ends Completed when its body runs to the end (also when it does so in
// the same step as the cancellation), Cancelled when the token stops it (a task
// spawned after stop() never starts its body), Failed when an exception other
// than the cancellation escapes it; the exception is dropped and the other
// tasks go on.
//
// The scope is used by one owner task; the spawned tasks share only the token.
// Tasks that are still running when the scope is destroyed are cancelled and
// end on their own.
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarno::kernel {

enum class TaskExit { Completed, Cancelled, Failed };

std::string_view to_string(TaskExit exit);

// What a scope runs for each task: `task` until it ends or `token` is
// cancelled, and how that went. For tasks that need the same exit without a
// scope. It may be called on any executor the runtime hands out (the bare
// pool, a strand, a worker's own context), and returns there with the same
// exits: `task` and the token's wait run on one serialising executor, the
// caller's where it serialises, else a strand of their own.
boost::asio::awaitable<TaskExit> run_supervised(CancellationToken token, boost::asio::awaitable<void> task);

class TaskScope {
 public:
  explicit TaskScope(boost::asio::any_io_executor executor);
  ~TaskScope();  // cancels the token
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  void spawn(boost::asio::awaitable<void> task);
  // The exit of the next task to end, removed from the scope; nullopt at once
  // when the scope has no task left.
  boost::asio::awaitable<std::optional<TaskExit>> next_exit();
  bool empty() const { return live_ == 0; }
  std::size_t size() const { return live_; }
  // Cancels the token without waiting; drain with next_exit().
  void stop() { token_.cancel(); }
  const CancellationToken& token() const { return token_; }

 private:
  TaskScope(boost::asio::any_io_executor executor, std::pair<Sender<TaskExit>, Receiver<TaskExit>> exits);

  boost::asio::any_io_executor executor_;
  CancellationToken token_;
  std::size_t live_ = 0;  // spawned and not yet returned by next_exit
  Sender<TaskExit> exits_tx_;
  Receiver<TaskExit> exits_rx_;
};

}  // namespace tarno::kernel
