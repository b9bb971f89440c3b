#include "tarno/kernel/runtime.hpp"

#include "blocking_pool.hpp"
#include "threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstdio>
#include <future>
#include <stdexcept>
#include <vector>

namespace tarno::kernel {

namespace asio = boost::asio;

void block_child_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace detail {

asio::awaitable<void> store_result(asio::awaitable<void> task, bool& done) {
  co_await std::move(task);
  done = true;
}

}  // namespace detail

struct Runtime::Impl {
  explicit Impl(unsigned workers) : context(static_cast<int>(workers)), work(context.get_executor()) {}

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> workers;
  bool stopped = false;
};

namespace {

void run_worker(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      // A detached handler threw; the worker must survive it.
      std::fprintf(stderr, "tarnod: an exception escaped a task: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tarnod: an exception escaped a task\n");
    }
  }
}

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) {
  block_child_signal();
  unsigned n = options.workers != 0 ? options.workers : std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  impl_ = std::make_unique<Impl>(n);
  asio::use_service<detail::BlockingPool>(impl_->context).set_max_threads(options.max_blocking_threads);
  impl_->workers.reserve(n);
  for (unsigned i = 0; i < n; ++i)
    impl_->workers.push_back(detail::start_thread([ctx = &impl_->context] { run_worker(*ctx); }));
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->work.reset();
  impl_->context.stop();
  for (auto& t : impl_->workers) t.join();
  impl_->workers.clear();
  asio::use_service<detail::BlockingPool>(impl_->context).close();
}

asio::any_io_executor Runtime::executor() const { return impl_->context.get_executor(); }

asio::io_context& Runtime::context() const { return impl_->context; }

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

void Runtime::block_on(asio::awaitable<void> task) {
  if (impl_->context.get_executor().running_in_this_thread())
    throw std::logic_error("Runtime::run_until called from a worker thread");
  std::promise<void> promise;
  auto done = promise.get_future();
  // The promise lives in the handler: if the runtime goes away first, the
  // handler is destroyed and get() reports a broken promise instead of hanging.
  asio::co_spawn(asio::make_strand(impl_->context), std::move(task),
                 [promise = std::move(promise)](std::exception_ptr e) mutable {
                   if (e) promise.set_exception(e);
                   else promise.set_value();
                 });
  done.get();
}

}  // namespace tarno::kernel
