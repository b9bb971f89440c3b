#pragma once
// run_serialised(): runs an operation from inside a serialising executor.
//
//   co_await run_serialised(race_on_this_strand());
//
// Where the caller's executor serialises (a strand, a worker's own context)
// the operation runs right there; on one that does not (the runtime's pool)
// it runs on a new strand over it, and the caller resumes on its own
// executor when it ends. The caller's cancellation reaches the operation on
// that strand. Its exception is passed on.
//
// Why a parallel group needs it: a group launches its branches one after
// another, and each `co_spawn` branch starts by dispatching to its strand.
// From outside the strand that start is queued, and a branch that ends
// meanwhile on the strand cancels the others there and then, before their
// queued starts. Boost 1.81's co_spawn then throws out of its entry point
// where nothing catches it: the branch never completes, and the group never
// returns. From inside the strand each start runs at once, so every branch
// has started before any can be cancelled. So a group whose branches share
// a strand is launched from inside it, as the kernel's races (with_timeout,
// run_supervised) and Asio's `||` and `&&` are. Branches on strands of their
// own (one each) may be launched from anywhere: a cancel then queues behind
// the start.
#include <boost/asio/awaitable.hpp>

namespace tarno::kernel {

boost::asio::awaitable<void> run_serialised(boost::asio::awaitable<void> op);

}  // namespace tarno::kernel
