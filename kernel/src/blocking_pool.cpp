#include "blocking_pool.hpp"

#include "tarno/kernel/blocking_gate.hpp"

#include "io_pool.hpp"
#include "threads.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <vector>

namespace tarno::kernel::detail {

namespace asio = boost::asio;

constexpr const char* kShuttingDown = "the runtime is shutting down";

asio::execution_context::id BlockingPool::id;

void BlockingThreads::set_max_threads(std::size_t n) {
  std::lock_guard lk(mutex_);
  max_threads_ = n == 0 ? 1 : n;
}

bool BlockingThreads::submit(std::shared_ptr<BlockingJob> job) {
  Worker* woken = nullptr;
  {
    std::lock_guard lk(mutex_);
    if (closed_) return false;
    if (idle_) {
      woken = idle_;
      idle_ = woken->next_idle;
      woken->job = std::move(job);
    } else {
      queue_.push_back(std::move(job));
      if (workers_.size() < max_threads_) {
        auto& w = *workers_.emplace_back(std::make_unique<Worker>());
        w.thread = start_thread([this, &w] { work(w); });
      }
    }
  }
  // Outside the lock, so that the thread does not wake only to wait for it.
  if (woken) woken->wake.release();
  return true;
}

void BlockingThreads::work(Worker& me) {
  std::shared_ptr<BlockingJob> job;
  for (;;) {
    {
      std::lock_guard lk(mutex_);
      if (closed_) return;
      if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
      } else {
        me.next_idle = idle_;
        idle_ = &me;
      }
    }
    if (!job) {
      me.wake.wait();
      job = std::move(me.job);
      if (!job) return;
    }
    job->execute();
    job.reset();
  }
}

bool BlockingThreads::is_closed() {
  std::lock_guard lk(mutex_);
  return closed_;
}

void BlockingThreads::close() {
  std::deque<std::shared_ptr<BlockingJob>> dropped;
  std::vector<std::unique_ptr<Worker>> workers;
  Worker* idle = nullptr;
  {
    std::lock_guard lk(mutex_);
    if (closed_ && workers_.empty()) return;
    closed_ = true;
    dropped.swap(queue_);
    workers.swap(workers_);
    idle = std::exchange(idle_, nullptr);
  }
  for (; idle; idle = idle->next_idle) idle->wake.release();
  for (auto& job : dropped) job->fail(kShuttingDown);
  for (auto& w : workers) w->thread.join();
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
  if (waiter && claim()) waiter->resume(false, home);
}

namespace {

template <class Handler>
class WaiterOf final : public BlockingWaiter {
 public:
  explicit WaiterOf(Handler h) : handler_(std::move(h)) {}

  void resume(bool cancelled, asio::io_context* home) noexcept override {
    auto ex = asio::get_associated_executor(handler_);
    auto slot = asio::get_associated_cancellation_slot(handler_);
    // Runs on the caller's executor, where its cancellation is emitted too.
    auto resume = [h = std::move(handler_), slot, cancelled]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(cancelled);
    };
    note_post();
    try {
      if (home && !cancelled) {
        // To the worker the caller left, which then resumes it in place when
        // its executor allows: one wake-up, and the caller stays near its
        // sockets instead of landing on whichever worker is next.
        asio::post(*home, [ex, resume = std::move(resume)]() mutable { asio::dispatch(ex, std::move(resume)); });
      } else {
        asio::post(ex, std::move(resume));
      }
    } catch (...) {
      // Out of memory: the caller's frame goes with the handler.
    }
  }

 private:
  Handler handler_;
};

// Installed in the caller's cancellation slot while it waits.
struct Canceller {
  std::weak_ptr<BlockingJob> weak;

  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    auto job = weak.lock();
    if (job && job->claim()) job->waiter->resume(true, nullptr);
  }
};

BlockingThreads& threads_for(const asio::any_io_executor& ex) {
  // A runtime's workers all share its threads; a plain context has its own.
  if (IoPool* pool = this_worker().pool) return *pool->blocking;
  return asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context)).threads();
}

// Runs jobs of one gate, one after another, while the gate has them: the
// place a job leaves goes to the next one on this thread.
class GateRunner final : public BlockingJob {
 public:
  GateRunner(BlockingGate& gate, BlockingThreads& threads, std::shared_ptr<BlockingJob> first)
      : gate_(gate), threads_(threads), first_(std::move(first)) {}

 protected:
  void invoke() override {
    auto job = std::move(first_);
    while (job) {
      if (threads_.is_closed())
        job->fail(kShuttingDown);
      else
        job->execute();
      job = gate_.next();
    }
    gate_.runner_ended();
  }
  // Also for a runner that never ran: its jobs fail and the place is freed.
  void discard() noexcept override {
    if (!first_) return;
    first_->fail(kShuttingDown);
    first_.reset();
    while (auto job = gate_.next()) job->fail(kShuttingDown);
    gate_.runner_ended();
  }

 private:
  BlockingGate& gate_;
  BlockingThreads& threads_;
  std::shared_ptr<BlockingJob> first_;
};

}  // namespace

void start_gate_runner(BlockingGate& gate, BlockingThreads& threads, std::shared_ptr<BlockingJob> first) {
  gate.runner_started();
  auto runner = std::make_shared<GateRunner>(gate, threads, std::move(first));
  if (!threads.submit(runner)) runner->fail(kShuttingDown);
}

namespace {

struct Start {
  std::shared_ptr<BlockingJob> job;
  BlockingGate* gate = nullptr;

  template <class Handler>
  void operator()(Handler&& handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    auto& threads = threads_for(ex);
    job->waiter = std::make_unique<WaiterOf<std::decay_t<Handler>>>(std::forward<Handler>(handler));
    job->home = this_worker().context;
    // Before the job is handed over: once it is, it may end at any moment.
    if (slot.is_connected()) slot.assign(Canceller{job});
    if (gate)
      gate->submit(job, threads);
    else if (!threads.submit(job))
      job->fail(kShuttingDown);
  }
};

}  // namespace

asio::awaitable<std::optional<BlockingError>> run_blocking(std::shared_ptr<BlockingJob> job) {
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(Start{job}, asio::use_awaitable);
  const bool cancelled = co_await std::move(waiting);
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  if (job->failure) co_return BlockingError{*job->failure};
  co_return std::nullopt;
}

asio::awaitable<std::optional<BlockingError>> run_gated(BlockingGate& gate, std::shared_ptr<BlockingJob> job) {
  auto waiting =
      asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(Start{job, &gate}, asio::use_awaitable);
  const bool cancelled = co_await std::move(waiting);
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  if (job->failure) co_return BlockingError{*job->failure};
  co_return std::nullopt;
}

}  // namespace tarno::kernel::detail

namespace tarno::kernel {

BlockingGate::~BlockingGate() {
  std::unique_lock lk(mutex_);
  runners_ended_.wait(lk, [this] { return runners_ == 0; });
}

void BlockingGate::runner_started() {
  std::lock_guard lk(mutex_);
  ++runners_;
}

void BlockingGate::runner_ended() {
  // Notified under the lock: once it is released the gate may be gone.
  std::lock_guard lk(mutex_);
  --runners_;
  runners_ended_.notify_all();
}

void BlockingGate::submit(std::shared_ptr<detail::BlockingJob> job, detail::BlockingThreads& threads) {
  {
    std::lock_guard lk(mutex_);
    threads_ = &threads;
    if (taken_ >= limit_) {
      waiting_.push_back(std::move(job));
      return;
    }
    ++taken_;
  }
  detail::start_gate_runner(*this, threads, std::move(job));
}

std::shared_ptr<detail::BlockingJob> BlockingGate::next() {
  std::vector<std::shared_ptr<detail::BlockingJob>> given_up;
  std::shared_ptr<detail::BlockingJob> job;
  {
    std::lock_guard lk(mutex_);
    while (!job && !waiting_.empty()) {
      auto front = std::move(waiting_.front());
      waiting_.pop_front();
      if (front->claimed())
        given_up.push_back(std::move(front));
      else
        job = std::move(front);
    }
    if (!job) --taken_;
  }
  // Their callers are gone; their closures go here, outside the lock.
  for (auto& gone : given_up) gone->abandon();
  return job;
}

void BlockingGate::leave() {
  detail::BlockingThreads* threads = nullptr;
  {
    std::lock_guard lk(mutex_);
    threads = threads_;
  }
  if (auto job = next()) detail::start_gate_runner(*this, *threads, std::move(job));
}

std::optional<BlockingGate::Hold> BlockingGate::try_hold() {
  std::lock_guard lk(mutex_);
  if (taken_ >= limit_) return std::nullopt;
  ++taken_;
  return Hold(this);
}

void BlockingGate::Hold::release() {
  if (auto* gate = std::exchange(gate_, nullptr)) gate->leave();
}

}  // namespace tarno::kernel
