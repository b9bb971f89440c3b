#pragma once
// cancellation_point(): for operations that hand over a value (a channel
// receive, a watch change) and could do so without suspending.
//
// Asio's `a || b` and parallel groups can drop the result of a branch that
// completed without ever suspending, when the other branch completes at the
// same time. So before such an operation takes a value out on its fast path,
// it passes through here: when the calling coroutine can be cancelled at all,
// this yields once to its executor and throws system_error(operation_aborted)
// if it has been cancelled meanwhile; otherwise it returns at once.
//
// The guarantee needs the racing coroutines to share a strand, which is how
// Runtime, TaskScope and TaskTracker run every task.
#include <boost/asio/awaitable.hpp>

namespace tarno::kernel {

boost::asio::awaitable<void> cancellation_point();

}  // namespace tarno::kernel
