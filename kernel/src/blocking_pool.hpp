#pragma once
#include "tarno/kernel/runtime.hpp"

#include <boost/asio/execution_context.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tarno::kernel::detail {

// The blocking thread pool of an execution context, found through the
// executor of the coroutine that needs it. Threads are started on demand up
// to a maximum and then kept.
class BlockingPool final : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static boost::asio::execution_context::id id;

  explicit BlockingPool(boost::asio::execution_context& ctx) : service(ctx) {}
  ~BlockingPool() override { close(); }

  void set_max_threads(std::size_t n);
  // False once closed.
  bool submit(std::shared_ptr<BlockingJob> job);
  // Refuses new jobs, fails the queued ones and waits for the running ones.
  void close();

  void shutdown() override { close(); }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<BlockingJob>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_threads_ = 64;
  bool closed_ = false;
};

}  // namespace tarno::kernel::detail
