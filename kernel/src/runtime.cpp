#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/worker_home.hpp"

#include "blocking_pool.hpp"
#include "io_pool.hpp"
#include "threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

// Defined by the test builds' programs (tests/support/process_checks), and
// not there in a release build; it does not return.
extern "C" [[gnu::weak]] void tarno_task_escape_check(const char* what) noexcept;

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

namespace {

class WorkerContext final : public asio::io_context {
 public:
  WorkerContext() : io_context(1) {}
  void shut_down() { shutdown(); }
};

// What escaped, for the report: the exception's type and its text.
std::string describe_escaped() {
  std::string type = "an exception of unknown type";
  if (const std::type_info* info = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* name = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
    type = status == 0 && name ? name : info->name();
    std::free(name);
  }
  try {
    throw;
  } catch (const std::exception& e) {
    return type + ": " + e.what();
  } catch (...) {
    return type;
  }
}

void run_worker(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      // A handler threw out of the worker's loop: a completion was lost on
      // the way (Boost's co_spawn throws so when its task was cancelled
      // before it started), and whatever awaited it never resumes. The test
      // builds' programs end here with a report; a release build's worker
      // must survive it.
      const std::string what = describe_escaped();
      if (tarno_task_escape_check) tarno_task_escape_check(what.c_str());
      std::fprintf(stderr, "tarnod: an exception escaped a task: %s\n", what.c_str());
    }
  }
}

}  // namespace

struct Runtime::Impl {
  // Declared first, so that it outlives the contexts.
  detail::IoPool pool;
  std::vector<std::unique_ptr<WorkerContext>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  bool stopped = false;

  // Every context's services are shut down, and the frames of suspended
  // tasks destroyed, before any context is: a frame may own I/O objects or
  // strands of another worker's context, and destroying it may queue another
  // task's completion on a context that went down before (see LatePosts).
  void destroy_tasks() {
    constexpr int kMaxPasses = 64;
    auto& late = detail::late_posts();
    late.closing.fetch_add(1);
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      const auto before = late.count.load();
      for (auto& c : contexts) c->shut_down();
      if (late.count.load() == before) break;
    }
    late.closing.fetch_sub(1);
    pool.gone.store(true, std::memory_order_release);
  }
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>()) {
  block_child_signal();
  unsigned n = options.workers != 0 ? options.workers : std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  auto& pool = impl_->pool;
  pool.blocking = std::make_shared<detail::BlockingThreads>(options.max_blocking_threads);
  for (unsigned i = 0; i < n; ++i) {
    auto& context = *impl_->contexts.emplace_back(std::make_unique<WorkerContext>());
    pool.contexts.push_back(&context);
    impl_->work.emplace_back(context.get_executor());
    asio::use_service<detail::BlockingPool>(context).share(pool.blocking);
    // A timer makes the context open its reactor now rather than on first
    // use: the runtime's descriptors are all there from the start, and do
    // not appear later as if something had leaked them.
    asio::steady_timer opening(context);
  }
  impl_->workers.reserve(n);
  for (auto* context : pool.contexts) {
    impl_->workers.push_back(detail::start_thread([&pool, context] {
      detail::this_worker() = {&pool, context};
      run_worker(*context);
    }));
  }
}

Runtime::~Runtime() {
  shutdown();
  impl_->destroy_tasks();
}

void Runtime::shutdown() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  for (auto& w : impl_->work) w.reset();
  for (auto* context : impl_->pool.contexts) context->stop();
  for (auto& t : impl_->workers) t.join();
  impl_->workers.clear();
  impl_->pool.blocking->close();
}

asio::any_io_executor Runtime::executor() const { return detail::PoolExecutor(impl_->pool); }

asio::io_context& Runtime::context() const { return *impl_->pool.contexts.front(); }

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

WorkerHome current_worker_home() noexcept {
  const auto& me = detail::this_worker();
  return {me.pool, me.context};
}

void resume_at_home(const WorkerHome& home, const asio::any_io_executor& executor,
                    asio::any_completion_handler<void()> fn) {
  if (!home) {
    asio::post(executor, std::move(fn));
    return;
  }
  const auto* pool = static_cast<const detail::IoPool*>(home.pool);
  detail::note_post();
  if (pool->gone.load(std::memory_order_acquire)) return;
  asio::post(*home.context, [executor, fn = std::move(fn)]() mutable { asio::dispatch(executor, std::move(fn)); });
}

bool Runtime::running_in_this_thread() const { return detail::this_worker().pool == &impl_->pool; }

void Runtime::block_on(asio::awaitable<void> task) {
  if (running_in_this_thread()) throw std::logic_error("Runtime::run_until called from a worker thread");
  std::promise<void> promise;
  auto done = promise.get_future();
  // The promise lives in the handler: if the runtime goes away first, the
  // handler is destroyed and get() reports a broken promise instead of hanging.
  asio::co_spawn(asio::make_strand(impl_->pool.next_context()), std::move(task),
                 [promise = std::move(promise)](std::exception_ptr e) mutable {
                   if (e)
                     promise.set_exception(e);
                   else
                     promise.set_value();
                 });
  done.get();
}

}  // namespace tarno::kernel
