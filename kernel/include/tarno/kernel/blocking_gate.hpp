#pragma once
// BlockingGate: at most `limit` jobs of one group on the blocking pool at
// once, the others waiting first come, first served.
//
// A job that ends hands its place straight to the next waiting job, which
// then runs on the same pool thread: no async worker has to wake up in
// between, as it would to take a freed permit and hand the job over. A
// caller that stops waiting before its job started runs nothing; a job once
// started runs to its end, as spawn_blocking's do.
//
// hold() takes a place as a job would and keeps it until the Hold goes.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarno/kernel/runtime.hpp"

namespace tarno::kernel {

class BlockingGate;

namespace detail {
class BlockingThreads;
boost::asio::awaitable<std::optional<BlockingError>> run_gated(BlockingGate& gate, std::shared_ptr<BlockingJob> job);
}  // namespace detail

class BlockingGate {
 public:
  explicit BlockingGate(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  // Waits for the pool threads still running its jobs: the caller of the
  // last job may go on, and end the gate, a moment before its pool thread
  // has looked for the next.
  ~BlockingGate();
  BlockingGate(const BlockingGate&) = delete;
  BlockingGate& operator=(const BlockingGate&) = delete;

  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    ~Hold() { release(); }

   private:
    friend class BlockingGate;
    explicit Hold(BlockingGate* gate) : gate_(gate) {}
    void release();
    BlockingGate* gate_ = nullptr;
  };

  // A place when one is free now; none otherwise.
  std::optional<Hold> try_hold();

  // The blocking pool's side. With the job's waiter set: runs it now or
  // queues it.
  void submit(std::shared_ptr<detail::BlockingJob> job, detail::BlockingThreads& threads);
  // The next job to run in a place that just came free; none frees it.
  std::shared_ptr<detail::BlockingJob> next();
  // A pool thread's run of jobs starts and ends: the gate outlives it.
  void runner_started();
  void runner_ended();

 private:
  void leave();

  std::mutex mutex_;
  std::size_t limit_;
  std::size_t taken_ = 0;
  std::deque<std::shared_ptr<detail::BlockingJob>> waiting_;
  // The pool of the jobs that wait, for a Hold that frees a place.
  detail::BlockingThreads* threads_ = nullptr;
  std::size_t runners_ = 0;
  std::condition_variable runners_ended_;
};

// spawn_blocking() within `gate`'s limit.
template <class F>
boost::asio::awaitable<std::expected<detail::blocking_result_t<F>, BlockingError>> spawn_blocking(BlockingGate& gate,
                                                                                                  F fn) {
  using R = detail::blocking_result_t<F>;
  auto job = std::make_shared<detail::BlockingJobOf<F>>(std::move(fn));
  if (auto error = co_await detail::run_gated(gate, job)) co_return std::unexpected(std::move(*error));
  if constexpr (std::is_void_v<R>) {
    co_return std::expected<void, BlockingError>{};
  } else {
    co_return std::move(*job->result);
  }
}

}  // namespace tarno::kernel
