#pragma once
// The worker a wait began on, for a thread of its own (an SSH connection's)
// that completes the wait: resumed by way of that worker, the waiter runs
// there in place when its executor allows, as the primitives of this library
// resume theirs. Posted to a pool executor from outside the workers instead,
// the completion would wake whichever worker is next, and that one often a
// second (the waiter's timer's or socket's) before it gets anywhere.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace tarno::kernel {

struct WorkerHome {
  const void* pool = nullptr;
  boost::asio::io_context* context = nullptr;
  explicit operator bool() const noexcept { return context != nullptr; }
};

// The worker the caller runs on; empty off the workers.
WorkerHome current_worker_home() noexcept;

// Runs `fn` on `executor`, from any thread: through `home`, or, with no
// home, through the executor itself. Dropped once the runtime of `home` has
// gone.
void resume_at_home(const WorkerHome& home, const boost::asio::any_io_executor& executor,
                    boost::asio::any_completion_handler<void()> fn);

}  // namespace tarno::kernel
