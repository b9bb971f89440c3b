#include "blocking_pool.hpp"

#include "threads.hpp"

#include <boost/asio/this_coro.hpp>

namespace tarno::kernel::detail {

namespace asio = boost::asio;

constexpr const char* kShuttingDown = "the runtime is shutting down";

asio::execution_context::id BlockingPool::id;

void BlockingPool::set_max_threads(std::size_t n) {
  std::lock_guard lk(mutex_);
  max_threads_ = n == 0 ? 1 : n;
}

bool BlockingPool::submit(std::shared_ptr<BlockingJob> job) {
  std::lock_guard lk(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(job));
  if (idle_ > 0) {
    wake_.notify_one();
  } else if (threads_.size() < max_threads_) {
    threads_.push_back(start_thread([this] { work(); }));
  }
  return true;
}

void BlockingPool::work() {
  std::unique_lock lk(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lk, [this] { return closed_ || !queue_.empty(); });
    --idle_;
    if (closed_) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    job->execute();
    job.reset();
    lk.lock();
  }
}

void BlockingPool::close() {
  std::deque<std::shared_ptr<BlockingJob>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mutex_);
    if (closed_ && threads_.empty()) return;
    closed_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& job : dropped) job->fail(kShuttingDown);
  for (auto& t : threads) t.join();
}

void BlockingJob::execute() noexcept {
  try {
    invoke();
  } catch (const std::exception& e) {
    failure = std::string("the blocking job failed: ") + e.what();
  } catch (...) {
    failure = "the blocking job failed";
  }
  discard();
  finish();
}

void BlockingJob::fail(std::string message) noexcept {
  failure = std::move(message);
  discard();
  finish();
}

void BlockingJob::finish() noexcept {
  finished.store(true);
  done.notify_all();
}

asio::awaitable<std::optional<BlockingError>> run_blocking(std::shared_ptr<BlockingJob> job) {
  auto ex = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
  auto listener = job->done.listen();
  if (!pool.submit(job)) co_return BlockingError{kShuttingDown};
  if (!job->finished.load()) co_await listener.wait();
  if (job->failure) co_return BlockingError{*job->failure};
  co_return std::nullopt;
}

}  // namespace tarno::kernel::detail
