#include "tarno/kernel/task_scope.hpp"

#include "tarno/kernel/branch.hpp"
#include "tarno/kernel/serialised.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tarno::kernel {

namespace asio = boost::asio;

std::string_view to_string(TaskExit exit) {
  switch (exit) {
    case TaskExit::Completed:
      return "Completed";
    case TaskExit::Cancelled:
      return "Cancelled";
    case TaskExit::Failed:
      return "Failed";
  }
  return "Failed";
}

namespace {

asio::awaitable<void> guarded(asio::awaitable<void> task, bool& completed, std::exception_ptr& failure) {
  try {
    co_await std::move(task);
    completed = true;
  } catch (...) {
    failure = std::current_exception();
  }
}

bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

asio::awaitable<void> report(CancellationToken token, asio::awaitable<void> task, Sender<TaskExit> exits) {
  const TaskExit exit = co_await run_supervised(std::move(token), std::move(task));
  (void)exits.try_send(exit);  // fails only when the scope is gone
}

// The race itself, on a serialising executor where both branches start
// before either can end.
asio::awaitable<void> supervise(CancellationToken token, asio::awaitable<void> task, TaskExit& exit) {
  bool completed = false;
  std::exception_ptr failure;
  const auto ex = co_await asio::this_coro::executor;
  // The body is the first operation of the group, and its completion is
  // looked at before the token's.
  auto group = asio::experimental::make_parallel_group(branch_on(ex, guarded(std::move(task), completed, failure)),
                                                       branch_on(ex, token.cancelled()));
  auto both = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_await std::move(both);
  exit = TaskExit::Failed;
  if (completed) {
    exit = TaskExit::Completed;
  } else if (!failure) {
    exit = TaskExit::Cancelled;
  } else if (is_abort(failure)) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (token.is_cancelled() || cs.cancelled() != asio::cancellation_type::none) exit = TaskExit::Cancelled;
  }
}

}  // namespace

asio::awaitable<TaskExit> run_supervised(CancellationToken token, asio::awaitable<void> task) {
  if (token.is_cancelled()) co_return TaskExit::Cancelled;
  // Either side's end cancels the other from where it ran, so both run on
  // one serialising executor, and the group is launched from inside it.
  TaskExit exit = TaskExit::Failed;
  auto supervised = run_serialised(supervise(std::move(token), std::move(task), exit));
  co_await std::move(supervised);
  co_return exit;
}

TaskScope::TaskScope(asio::any_io_executor executor) : TaskScope(std::move(executor), unbounded_channel<TaskExit>()) {}

TaskScope::TaskScope(asio::any_io_executor executor, std::pair<Sender<TaskExit>, Receiver<TaskExit>> exits)
    : executor_(std::move(executor)), exits_tx_(std::move(exits.first)), exits_rx_(std::move(exits.second)) {}

TaskScope::~TaskScope() { token_.cancel(); }

void TaskScope::spawn(asio::awaitable<void> task) {
  ++live_;
  asio::co_spawn(asio::make_strand(executor_), report(token_, std::move(task), exits_tx_), asio::detached);
}

asio::awaitable<std::optional<TaskExit>> TaskScope::next_exit() {
  if (live_ == 0) co_return std::nullopt;
  auto exit = co_await exits_rx_.recv();
  if (exit) --live_;
  co_return exit;
}

}  // namespace tarno::kernel
