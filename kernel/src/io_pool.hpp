#pragma once
// The runtime's workers: one io_context per worker thread, each with its own
// reactor and handler queue, so that workers do not contend on one scheduler
// lock, and an executor over all of them.
//
// The pool executor has no context of its own. Work it is handed on a worker
// stays on that worker (a strand resumed by an I/O completion runs where the
// completion was reaped, inline when blocking.possibly allows it); work handed
// to it from any other thread, and every I/O object or strand made from it,
// goes to the next context in turn. So connections spread over the workers by
// their sockets, and a task follows the socket it waits on.
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarno::kernel::detail {

class BlockingThreads;

// Work handed on while a runtime's contexts are being shut down. Destroying
// a suspended task can wake another one, whose completion is then queued on
// a context that may have been shut down already; the runtime shuts its
// contexts down again until no such hand-over happened, so that every queued
// frame is destroyed while every context still exists.
struct LatePosts {
  std::atomic<int> closing{0};
  std::atomic<std::uint64_t> count{0};
};
inline LatePosts& late_posts() noexcept {
  static LatePosts posts;
  return posts;
}
inline void note_post() noexcept {
  auto& posts = late_posts();
  if (posts.closing.load(std::memory_order_relaxed) != 0) posts.count.fetch_add(1, std::memory_order_relaxed);
}

struct IoPool {
  std::vector<boost::asio::io_context*> contexts;
  std::atomic<std::uint64_t> next{0};
  std::shared_ptr<BlockingThreads> blocking;
  // Set once the contexts are gone: work handed on then is dropped.
  std::atomic<bool> gone{false};

  // The golden-ratio sequence over the contexts: picks are spread evenly
  // however they interleave. A plain round robin would alias: a connection
  // that makes a strand, a socket and a timer takes three picks, and with 15
  // workers its sockets would all land on 5 of them.
  boost::asio::io_context& next_context() noexcept {
    const std::uint64_t pick = next.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
    const auto n = static_cast<std::uint64_t>(contexts.size());
    return *contexts[static_cast<std::size_t>(((pick >> 32) * n) >> 32)];
  }
};

// What the calling thread is, set once by each worker before it runs.
struct WorkerIdentity {
  IoPool* pool = nullptr;
  boost::asio::io_context* context = nullptr;
};
inline WorkerIdentity& this_worker() noexcept {
  static thread_local WorkerIdentity me;
  return me;
}

class PoolExecutor {
 public:
  explicit PoolExecutor(IoPool& pool) noexcept : pool_(&pool) {}

  template <class F>
  void execute(F&& f) const {
    note_post();
    if (pool_->gone.load(std::memory_order_acquire)) return;
    const WorkerIdentity& me = this_worker();
    auto ex = (me.pool == pool_ ? *me.context : pool_->next_context()).get_executor();
    namespace execution = boost::asio::execution;
    if (never_) {
      if (continuation_)
        boost::asio::require(ex, execution::blocking.never, execution::relationship.continuation)
            .execute(std::forward<F>(f));
      else
        boost::asio::require(ex, execution::blocking.never).execute(std::forward<F>(f));
    } else {
      if (continuation_)
        boost::asio::require(ex, execution::relationship.continuation).execute(std::forward<F>(f));
      else
        ex.execute(std::forward<F>(f));
    }
  }

  // Where an I/O object or strand made from this executor lives.
  boost::asio::io_context& query(boost::asio::execution::context_t) const noexcept { return pool_->next_context(); }

  constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return never_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                  : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  constexpr boost::asio::execution::relationship_t query(boost::asio::execution::relationship_t) const noexcept {
    return continuation_ ? boost::asio::execution::relationship_t(boost::asio::execution::relationship.continuation)
                         : boost::asio::execution::relationship_t(boost::asio::execution::relationship.fork);
  }

  PoolExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return with(true, continuation_); }
  PoolExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return with(false, continuation_);
  }
  PoolExecutor require(boost::asio::execution::relationship_t::fork_t) const noexcept { return with(never_, false); }
  PoolExecutor require(boost::asio::execution::relationship_t::continuation_t) const noexcept {
    return with(never_, true);
  }

  // True on any worker of the pool.
  bool running_in_this_thread() const noexcept { return this_worker().pool == pool_; }

  friend bool operator==(const PoolExecutor& a, const PoolExecutor& b) noexcept {
    return a.pool_ == b.pool_ && a.never_ == b.never_ && a.continuation_ == b.continuation_;
  }
  friend bool operator!=(const PoolExecutor& a, const PoolExecutor& b) noexcept { return !(a == b); }

 private:
  PoolExecutor with(bool never, bool continuation) const noexcept {
    PoolExecutor out(*pool_);
    out.never_ = never;
    out.continuation_ = continuation;
    return out;
  }

  IoPool* pool_;
  bool never_ = false;
  bool continuation_ = false;
};

}  // namespace tarno::kernel::detail
