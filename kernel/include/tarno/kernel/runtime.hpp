#pragma once
// Runtime: the worker threads of the process, each running an io_context of
// its own, and an elastic pool of threads for blocking work.
//
//   int main() {
//     tarno::kernel::Runtime runtime;            // one worker per CPU
//     return runtime.run_until(serve());          // blocks main until done
//   }
//
// executor() is the executor of the whole pool: a strand, socket or timer
// made from it is placed on the next worker in turn, and work handed to it
// from a worker stays on that worker. A strand serialises its handlers
// wherever they run; nothing is bound to one thread.
//
// Tasks on the workers must never block; blocking calls go through
// spawn_blocking(). The workers and every thread started here keep SIGCHLD
// blocked, so that the child reaper (child_reaper.hpp) is the only thread it
// is delivered to; the constructor blocks it in the calling thread too, and
// threads that main starts afterwards inherit that. Threads started before the
// Runtime should call block_child_signal() themselves.
//
// Destroying the Runtime stops the workers and waits for blocking jobs that
// already run; jobs still queued fail. Coroutines still suspended, in Asio
// operations or on the primitives of this library, are destroyed with the
// io_contexts. Asio I/O objects must not outlive it; the primitives here may.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "tarno/kernel/detail/store_result.hpp"
#include "tarno/kernel/notify.hpp"

namespace boost::asio {
class io_context;
}

namespace tarno::kernel {

// Why a blocking job produced no value.
struct BlockingError {
  std::string message;
};

// Blocks SIGCHLD in the calling thread (see above).
void block_child_signal();

class Runtime {
 public:
  struct Options {
    unsigned workers = 0;  // 0: one per hardware thread
    unsigned max_blocking_threads = 64;
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;
  // The first worker's own context.
  boost::asio::io_context& context() const;
  std::size_t worker_count() const;
  // True on a worker thread of this runtime.
  bool running_in_this_thread() const;

  // Runs `task` on a strand of the runtime and blocks the calling thread
  // until it ends; returns its value or rethrows its exception. Not to be
  // called from a worker thread.
  template <class T>
  T run_until(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      block_on(std::move(task));
    } else {
      std::optional<T> out;
      block_on(detail::store_result(std::move(task), out));
      return std::move(*out);
    }
  }

  // What the destructor does; idempotent.
  void shutdown();

 private:
  void block_on(boost::asio::awaitable<void> task);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

// The caller suspended on a blocking job.
class BlockingWaiter {
 public:
  virtual ~BlockingWaiter() = default;
  // Once: resumes the caller on its own executor, by way of `home`, the
  // worker context it was suspended on, when there is one.
  virtual void resume(bool cancelled, boost::asio::io_context* home) noexcept = 0;
};

// One job of the blocking pool, shared by the pool thread and the awaiter.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  // On a pool thread. Runs the closure, records an escaping exception, then
  // destroys the closure (and whatever it owns) before waking the awaiter.
  void execute() noexcept;
  // For a job that will never run.
  void fail(std::string message) noexcept;
  // The one resumption of the awaiter: true for the side (the job's end or
  // the caller's cancellation) that gets to do it.
  bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  // Whether the awaiter was resumed already, or is being: a queued job so
  // claimed was given up by its caller.
  bool claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }
  // For a queued job whose caller stopped waiting: destroys the closure
  // without running it.
  void abandon() noexcept { discard(); }

  std::optional<std::string> failure;
  // Set before the job is handed to the pool.
  std::unique_ptr<BlockingWaiter> waiter;
  boost::asio::io_context* home = nullptr;

 protected:
  virtual void invoke() = 0;
  virtual void discard() noexcept = 0;

 private:
  void finish() noexcept;
  std::atomic<bool> claimed_{false};
};

template <class F>
using blocking_result_t = std::remove_cvref_t<std::invoke_result_t<F&>>;

template <class F, class R = blocking_result_t<F>>
class BlockingJobOf final : public BlockingJob {
 public:
  explicit BlockingJobOf(F fn) : fn_(std::move(fn)) {}
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;

 protected:
  void invoke() override {
    if constexpr (std::is_void_v<R>) {
      (*fn_)();
      result.emplace(true);
    } else {
      result.emplace((*fn_)());
    }
  }
  void discard() noexcept override { fn_.reset(); }

 private:
  std::optional<F> fn_;
};

// Hands `job` to the blocking pool of the calling coroutine's execution
// context and waits for it; nullopt when it ran to its end.
boost::asio::awaitable<std::optional<BlockingError>> run_blocking(std::shared_ptr<BlockingJob> job);

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// with fn's value. An exception escaping `fn` becomes a BlockingError ("the
// blocking job failed: …"), as does a runtime that is shutting down. Once
// started, `fn` runs to its end even when the caller is cancelled (the caller
// then stops waiting at once); `fn` is destroyed on the pool thread as soon as
// it returns, so a permit it owns is released then.
//
// GCC 12 destroys a lambda with captures twice when the lambda is a temporary
// of a co_await expression; with captures by value, make the awaitable first:
//
//   auto job = spawn_blocking([path = std::move(path)] { return read(path); });
//   auto text = co_await std::move(job);
template <class F>
boost::asio::awaitable<std::expected<detail::blocking_result_t<F>, BlockingError>> spawn_blocking(F fn) {
  using R = detail::blocking_result_t<F>;
  auto job = std::make_shared<detail::BlockingJobOf<F>>(std::move(fn));
  if (auto error = co_await detail::run_blocking(job)) co_return std::unexpected(std::move(*error));
  if constexpr (std::is_void_v<R>) {
    co_return std::expected<void, BlockingError>{};
  } else {
    co_return std::move(*job->result);
  }
}

}  // namespace tarno::kernel
