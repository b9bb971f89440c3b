#pragma once
// branch_on(): a branch of a parallel group that runs on an executor of its
// own (a strand other than the group's).
//
//   auto group = make_parallel_group(branch_on(reader, read_loop()),
//                                    co_spawn(here, write_loop(), deferred));
//
// When one branch ends, the group cancels the others from the thread where
// that one ended. A branch spawned with plain `co_spawn(ex, f(), deferred)`
// carries no executor, so its cancellation would run on that foreign thread,
// into the slots its coroutine installs on its own strand: a data race, and
// a freed slot handler when the branch is re-arming its I/O at that moment.
// The branch made here carries its executor, and the group hands it its
// cancellation there (keeping the group alive until it has been delivered).
// That executor must run one handler at a time: given one that does not
// (the runtime's pool executor), the branch runs on a strand made from it,
// a new one for each branch.
//
// A branch starts by dispatching to its executor, which from outside it is
// queued. Where two branches share a strand, the group is launched from
// inside that strand (run_serialised, serialised.hpp): otherwise one can end
// and cancel the other before the other's start has run, and that branch
// then never completes, nor does the group. Branches that each have a strand
// of their own may be launched from anywhere.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>

#include <type_traits>
#include <utility>

#include "tarno/kernel/strand.hpp"

namespace tarno::kernel {

namespace detail {

// A deferred operation with an associated executor. Asio's bind_executor
// cannot wrap one here: it invokes the operation as an lvalue, which a
// deferred co_spawn of a move-only awaitable refuses.
template <class Op, class Executor>
struct OnExecutor {
  using executor_type = Executor;

  Op op;
  Executor executor;

  executor_type get_executor() const noexcept { return executor; }

  template <class Token>
  decltype(auto) operator()(Token&& token) && {
    return std::move(op)(std::forward<Token>(token));
  }
};

}  // namespace detail

template <class Executor, class T, class AwaitableExecutor>
auto branch_on(Executor executor, boost::asio::awaitable<T, AwaitableExecutor> body) {
  if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) executor = serialising(executor);
  auto op = boost::asio::co_spawn(executor, std::move(body), boost::asio::deferred);
  return detail::OnExecutor<decltype(op), Executor>{std::move(op), std::move(executor)};
}

}  // namespace tarno::kernel
