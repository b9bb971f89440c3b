#pragma once
#include "tarno/kernel/blocking_gate.hpp"
#include "tarno/kernel/runtime.hpp"

#include "thread_wake.hpp"

#include <boost/asio/execution_context.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarno::kernel::detail {

// Threads for blocking jobs, started on demand up to a maximum and then kept.
// An idle thread waits on a ThreadWake of its own and is handed its next job
// directly, the most recently idle first, so that a hand-off wakes exactly one
// thread, and one whose cache is warm (or still spinning after its last job),
// without a shared condition variable.
class BlockingThreads;
// Starts a pool job that runs `first`, then the gate's waiting jobs.
void start_gate_runner(BlockingGate& gate, BlockingThreads& threads, std::shared_ptr<BlockingJob> first);

class BlockingThreads {
 public:
  explicit BlockingThreads(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}
  ~BlockingThreads() { close(); }
  BlockingThreads(const BlockingThreads&) = delete;
  BlockingThreads& operator=(const BlockingThreads&) = delete;

  void set_max_threads(std::size_t n);
  // False once closed.
  bool submit(std::shared_ptr<BlockingJob> job);
  // Refuses new jobs, fails the queued ones and waits for the running ones.
  void close();
  bool is_closed();

 private:
  struct Worker {
    ThreadWake wake;
    std::shared_ptr<BlockingJob> job;  // handed over while it sleeps; none: stop
    Worker* next_idle = nullptr;
    std::thread thread;
  };
  void work(Worker& me);

  std::mutex mutex_;
  std::deque<std::shared_ptr<BlockingJob>> queue_;  // jobs no idle thread was there for
  std::vector<std::unique_ptr<Worker>> workers_;
  Worker* idle_ = nullptr;  // a stack: the last to fall idle is woken first
  std::size_t max_threads_;
  bool closed_ = false;
};

// The blocking threads of an execution context, found through the executor
// of the coroutine that needs them: threads of its own for a plain
// io_context, the runtime's shared ones for each of the runtime's contexts.
class BlockingPool final : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static boost::asio::execution_context::id id;

  explicit BlockingPool(boost::asio::execution_context& ctx)
      : service(ctx), threads_(std::make_shared<BlockingThreads>(64)) {}
  ~BlockingPool() override { threads_->close(); }

  void share(std::shared_ptr<BlockingThreads> threads) { threads_ = std::move(threads); }
  BlockingThreads& threads() { return *threads_; }

  void shutdown() override { threads_->close(); }

 private:
  std::shared_ptr<BlockingThreads> threads_;
};

}  // namespace tarno::kernel::detail
