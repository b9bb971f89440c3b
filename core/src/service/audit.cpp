// Audit records of agent calls, and the audit.list method that reads them.
#include "tarno/core/service/audit.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>
#include <cstdio>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/parse.hpp"
#include "tarno/json/write.hpp"
#include "tarno/kernel/notify.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::service::audit {

std::string sanitize_method(std::string_view method) {
  const bool kept = method.size() <= 64 && std::all_of(method.begin(), method.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || c == '.' || c == '_';
                    });
  return kept ? std::string(method) : std::string("invalid");
}

std::string sanitize_target(std::string_view target) {
  if (target == "local" || platform::parse_uuid(target)) return std::string(target);
  return "unknown";
}

namespace {

std::uint64_t micros_since_epoch(std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  return since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
}

// Written as json::write writes the object: compact, keys in ascending
// order. Built as a text, it costs no tree of values per call.
std::string text_of(std::string_view id, std::uint64_t timestamp_us, std::string_view client_id,
                    std::string_view method, std::string_view target, std::chrono::nanoseconds duration,
                    std::string_view outcome) {
  const auto ms = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count() / 1'000'000);
  std::string out;
  out.reserve(160 + client_id.size() + outcome.size());
  out.append("{\"client_id\":");
  json::write_string(out, client_id);
  out.append(",\"duration_ms\":").append(std::to_string(ms));
  out.append(",\"id\":");
  json::write_string(out, id);
  out.append(",\"method\":");
  json::write_string(out, sanitize_method(method));
  out.append(",\"outcome\":");
  json::write_string(out, outcome);
  out.append(",\"target\":");
  json::write_string(out, sanitize_target(target));
  out.append(",\"timestamp_us\":").append(std::to_string(timestamp_us)).append("}");
  return out;
}

}  // namespace

RecordText record_text(std::chrono::system_clock::time_point now, std::string_view client_id, std::string_view method,
                       std::string_view target, std::chrono::nanoseconds duration, std::string_view outcome) {
  const std::uint64_t timestamp_us = micros_since_epoch(now);
  char stamp[24];
  std::snprintf(stamp, sizeof stamp, "%020llu", static_cast<unsigned long long>(timestamp_us));
  RecordText record;
  record.id.reserve(57);
  record.id.append(stamp).append("-").append(platform::uuid_v4_string());
  record.text = text_of(record.id, timestamp_us, client_id, method, target, duration, outcome);
  return record;
}

json::Value make_record(std::chrono::system_clock::time_point now, std::string_view client_id, std::string_view method,
                        std::string_view target, std::chrono::nanoseconds duration, std::string_view outcome) {
  auto parsed = json::parse(record_text(now, client_id, method, target, duration, outcome).text);
  return parsed ? std::move(*parsed) : json::Value();
}

// Records wait in `waiting_` until a writer takes them: whoever finds no
// writer running becomes one and commits batch after batch until nothing is
// left, so a record queued while a commit runs goes into the next one. A
// blocking caller writes on its own thread; an awaiting one hands its record
// to the queue's own writer thread, which commits it: no pool hop, no
// coroutine of its own and no database permit. Waking a parked caller costs
// its worker's wake-up, a system call; when more records wait, the waker
// thread makes those calls and the writer goes on to the next commit.
class Queue {
 public:
  struct Entry {
    std::string id;
    std::string text;
    bool done = false;
    // `done` for a caller that polls without the mutex: set after `result`.
    std::atomic<bool> settled{false};
    // Handed to a writer thread that was looking for work: its caller looks
    // for the commit before it parks.
    bool look = false;
    // Taken into a commit: a caller that finds it so once its answer is
    // built has less than a commit to wait, and looks for it too.
    std::atomic<bool> taken{false};
    std::expected<void, protocol::Error> result;
    kernel::Notify committed;
  };

  ~Queue() { stop(); }

  // Ends the writer thread; records queued after it fail. The core calls it
  // before its store goes.
  void stop() {
    {
      std::lock_guard guard(mutex_);
      stopped_ = true;
    }
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    fail_waiting(closed());
    // The waker wakes what it was handed before it ends; a commit that ends
    // after this wakes its callers itself.
    std::jthread waker;
    {
      std::lock_guard guard(wake_mutex_);
      waker_closed_ = true;
      waker = std::move(waker_);
    }
    waker.request_stop();
    if (waker.joinable()) waker.join();
  }

  std::expected<void, protocol::Error> write(storage::Store& store, std::shared_ptr<Entry> entry) {
    std::unique_lock lock(mutex_);
    if (stopped_) return std::unexpected(closed());
    waiting_.push_back(entry);
    if (writing_) {
      committed_.wait(lock, [&] { return entry->done; });
      return entry->result;
    }
    writing_ = true;
    while (!waiting_.empty()) commit_waiting(lock, store);
    writing_ = false;
    return entry->result;
  }

  // A call's record, queued from where its answer was made (see
  // QueuedFrom): only a job of the general pool, with no writer at work,
  // commits here; records that come meanwhile go to the writer thread, so
  // that the job's own caller is not kept for them.
  void queue(Core& core, std::shared_ptr<Entry> entry, QueuedFrom from) {
    std::unique_lock lock(mutex_);
    // A writer looking for work commits the record at once, so its caller
    // looks for the commit; one at work or asleep takes longer, and its
    // callers wait parked instead of keeping their workers busy.
    entry->look = spinning_ && !writing_;
    waiting_.push_back(std::move(entry));
    // A writer at work takes the record into its next commit.
    if (writing_) return;
    if (from == QueuedFrom::job && !stopped_) {
      writing_ = true;
      commit_waiting(lock, core.store());
      writing_ = false;
      if (waiting_.empty()) return;
    }
    hand_over(lock, core.store());
  }

  static boost::asio::awaitable<std::expected<void, protocol::Error>> committed(std::shared_ptr<Queue> queue,
                                                                                std::shared_ptr<Entry> entry,
                                                                                kernel::Notify::Listener listener) {
    co_await settled(*entry, std::move(listener), entry->look || entry->taken.load(std::memory_order_relaxed));
    std::lock_guard guard(queue->mutex_);
    co_return entry->result;
  }

 private:
  // How long the writer thread looks for the next record before it sleeps:
  // an agent that reads in a loop sends its next record well within it, and
  // finds the writer awake. Longer than a commit and a trim together.
  static constexpr auto kWriterSpin = std::chrono::microseconds(300);
  // How long a caller on a worker looks for its commit, yielding to the
  // worker's other work between looks, before it parks: about one commit.
  // Woken from the writer thread instead, its worker first has to be
  // roused from its wait for events.
  static constexpr auto kCallerSpin = std::chrono::microseconds(150);
  // A gap in the writer's spin that means it was descheduled, and how long
  // it then sleeps at once when idle.
  static constexpr auto kPreempted = std::chrono::microseconds(50);
  static constexpr auto kSpinBackoff = std::chrono::milliseconds(20);

  // Returns once `entry` is settled: at once when it already is, as it
  // mostly is for a caller whose answer took longer to build than the
  // commit; else, with `look`, looked for between yields to the worker for
  // a commit's time first; then awaited on its listener. A cancelled caller
  // stops waiting, as on the listener alone.
  static boost::asio::awaitable<void> settled(Entry& entry, kernel::Notify::Listener listener, bool look) {
    namespace asio = boost::asio;
    if (entry.settled.load(std::memory_order_acquire)) co_return;
    if (look) {
      const auto deadline = std::chrono::steady_clock::now() + kCallerSpin;
      do {
        co_await asio::post(asio::use_awaitable);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
          throw boost::system::system_error(asio::error::operation_aborted);
        if (entry.settled.load(std::memory_order_acquire)) co_return;
      } while (std::chrono::steady_clock::now() < deadline);
    }
    co_await listener.wait();
  }

  static protocol::Error closed() { return protocol::Error("The audit log is closed."); }

  // Wakes the writer thread, started at the first record; `lock` holds
  // mutex_. Once the queue is stopped, what waits fails at once.
  void hand_over(std::unique_lock<std::mutex>& lock, storage::Store& store) {
    if (stopped_) {
      std::vector<std::shared_ptr<Entry>> batch;
      batch.swap(waiting_);
      settle(batch, std::unexpected(closed()));
      lock.unlock();
      wake(batch);
      lock.lock();
      return;
    }
    wanted_.store(true, std::memory_order_release);
    if (!thread_.joinable()) {
      thread_ = std::jthread([this, store = &store](std::stop_token stop) { run(stop, *store); });
      return;
    }
    // A spinning writer sees the flag; only a sleeping one needs the signal.
    if (spinning_) return;
    lock.unlock();
    wanted_signal_.notify_one();
    lock.lock();
  }

  // The writer thread's wait for work, `lock` held before and after: a
  // look at `wanted_` for kWriterSpin without the mutex, then a sleep.
  // False once a stop is requested.
  bool await_work(std::unique_lock<std::mutex>& lock, std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    auto ready = [this] { return wanted_.load(std::memory_order_relaxed) && !writing_; };
    if (!ready() && !stop.stop_requested() && Clock::now() >= no_spin_until_) {
      spinning_ = true;
      lock.unlock();
      auto last = Clock::now();
      const auto deadline = last + kWriterSpin;
      for (;;) {
        pause();
        const auto now = Clock::now();
        // Descheduled mid-spin: the processors are busy, and a spinning
        // thread is then off one when its record comes, where a sleeping
        // one is woken at once. It sleeps for a while instead.
        if (now - last > kPreempted) {
          no_spin_until_ = now + kSpinBackoff;
          break;
        }
        last = now;
        if (wanted_.load(std::memory_order_acquire) || stop.stop_requested() || now >= deadline) break;
      }
      lock.lock();
      spinning_ = false;
    }
    return wanted_signal_.wait(lock, stop, ready);
  }

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // The writer thread: whenever records wait and no blocking caller is
  // committing them, commits them batch after batch. A full kind keeps its
  // bound within each commit, where a record takes the place of the oldest
  // (Store::append_log_texts), which costs less than an insert and a trim of
  // its own afterwards; only a commit that failed leaves a trim owed, tried
  // again when nothing waits.
  void run(std::stop_token stop, storage::Store& store) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!await_work(lock, stop)) break;
      wanted_.store(false, std::memory_order_relaxed);
      writing_ = true;
      for (;;) {
        while (!waiting_.empty()) commit_waiting(lock, store);
        if (!trim_owed_) break;
        lock.unlock();
        auto trimmed = store.append_log_texts("audit", {}, kKeep);
        lock.lock();
        // A failed trim is left to the next commit, which then trims.
        if (!trimmed) break;
        trim_owed_ = false;
      }
      writing_ = false;
    }
    if (trim_owed_ && !writing_) {
      lock.unlock();
      (void)store.append_log_texts("audit", {}, kKeep);
    }
  }

  // Commits every record waiting now in one transaction, which trims the
  // kind to its bound; `lock` holds mutex_ before and after.
  void commit_waiting(std::unique_lock<std::mutex>& lock, storage::Store& store) {
    std::vector<std::shared_ptr<Entry>> batch;
    batch.swap(waiting_);
    lock.unlock();
    for (auto& e : batch) e->taken.store(true, std::memory_order_relaxed);
    std::vector<std::pair<std::string, std::string>> records;
    records.reserve(batch.size());
    for (auto& e : batch) records.emplace_back(std::move(e->id), std::move(e->text));
    auto written = store.append_log_texts("audit", records, kKeep);
    lock.lock();
    // A failure may have stored the records and not trimmed them.
    trim_owed_ = !written;
    settle(batch, written);
    // Queuing the next records does not wait for the wake-ups. Records
    // already waiting go into the next commit while the waker wakes these
    // callers; with none, waking them here costs no hop to it.
    const bool more = !waiting_.empty();
    lock.unlock();
    committed_.notify_all();
    if (more)
      hand_to_waker(batch);
    else
      for (auto& e : batch) e->committed.notify_all();
    lock.lock();
  }

  // Without mutex_.
  void hand_to_waker(std::vector<std::shared_ptr<Entry>>& batch) {
    bool idle = false;
    {
      std::unique_lock guard(wake_mutex_);
      if (waker_closed_) {
        guard.unlock();
        for (auto& e : batch) e->committed.notify_all();
        return;
      }
      idle = to_wake_.empty();
      if (idle)
        to_wake_.swap(batch);
      else
        to_wake_.insert(to_wake_.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      if (!waker_.joinable()) {
        waker_ = std::jthread([this](std::stop_token stop) { run_waker(stop); });
        return;
      }
    }
    // A waker at work takes what was added when it looks again.
    if (idle) wake_signal_.notify_one();
  }

  // Once a stop is requested, ends when nothing is left to wake.
  void run_waker(std::stop_token stop) {
    std::vector<std::shared_ptr<Entry>> batch;
    std::unique_lock lock(wake_mutex_);
    while (wake_signal_.wait(lock, stop, [this] { return !to_wake_.empty(); })) {
      batch.swap(to_wake_);
      lock.unlock();
      for (auto& e : batch) e->committed.notify_all();
      batch.clear();
      lock.lock();
    }
  }

  void fail_waiting(const protocol::Error& error) {
    std::vector<std::shared_ptr<Entry>> batch;
    {
      std::lock_guard guard(mutex_);
      batch.swap(waiting_);
      settle(batch, std::unexpected(error));
    }
    wake(batch);
  }

  // With mutex_ held.
  static void settle(std::vector<std::shared_ptr<Entry>>& batch, const std::expected<void, protocol::Error>& written) {
    for (auto& e : batch) {
      e->done = true;
      e->result = written;
      e->settled.store(true, std::memory_order_release);
    }
  }

  // Without mutex_: each waiter reads its settled entry under it.
  void wake(std::vector<std::shared_ptr<Entry>>& batch) {
    for (auto& e : batch) e->committed.notify_all();
    committed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable committed_;
  std::condition_variable_any wanted_signal_;
  std::vector<std::shared_ptr<Entry>> waiting_;
  bool writing_ = false;
  // Set under mutex_; read without it by the spinning writer.
  std::atomic<bool> wanted_{false};
  // The writer thread looks at `wanted_` instead of sleeping.
  bool spinning_ = false;
  // The writer thread's own: no spin before then.
  std::chrono::steady_clock::time_point no_spin_until_{};
  bool stopped_ = false;
  // Records may have been committed without the trim of the kind to its bound.
  bool trim_owed_ = false;
  // The waker thread's: entries settled and not yet woken.
  std::mutex wake_mutex_;
  std::condition_variable_any wake_signal_;
  std::vector<std::shared_ptr<Entry>> to_wake_;
  bool waker_closed_ = false;
  std::jthread waker_;
  // Last: it ends before the members it uses.
  std::jthread thread_;
};

std::shared_ptr<Queue> make_queue() { return std::make_shared<Queue>(); }

void stop(Queue& queue) { queue.stop(); }

namespace {

std::shared_ptr<Queue::Entry> make_entry(std::string_view client_id, std::string_view method, std::string_view target,
                                         std::chrono::nanoseconds duration, std::string_view outcome) {
  auto record = record_text(std::chrono::system_clock::now(), client_id, method, target, duration, outcome);
  auto entry = std::make_shared<Queue::Entry>();
  entry->id = std::move(record.id);
  entry->text = std::move(record.text);
  return entry;
}

}  // namespace

struct Pending {
  std::shared_ptr<Queue> queue;
  std::shared_ptr<Queue::Entry> entry;
  kernel::Notify::Listener listener;
};

std::shared_ptr<Pending> queue(Core& core, std::string_view client_id, std::string_view method, std::string_view target,
                               std::chrono::nanoseconds duration, std::string_view outcome, QueuedFrom from) {
  auto pending = std::make_shared<Pending>();
  pending->queue = core.audit_queue;
  pending->entry = make_entry(client_id, method, target, duration, outcome);
  pending->listener = pending->entry->committed.listen();
  pending->queue->queue(core, pending->entry, from);
  return pending;
}

bool is_committed(const Pending& pending) { return pending.entry->settled.load(std::memory_order_acquire); }

boost::asio::awaitable<std::expected<void, protocol::Error>> committed(std::shared_ptr<Pending> pending) {
  return Queue::committed(std::move(pending->queue), std::move(pending->entry), std::move(pending->listener));
}

std::expected<void, protocol::Error> write_audit(Core& core, std::string_view client_id, std::string_view method,
                                                 std::string_view target, std::chrono::nanoseconds duration,
                                                 std::string_view outcome) {
  return core.audit_queue->write(core.store(), make_entry(client_id, method, target, duration, outcome));
}

boost::asio::awaitable<std::expected<void, protocol::Error>> record_audit(std::shared_ptr<Core> core,
                                                                          std::string client_id, std::string method,
                                                                          std::string target,
                                                                          std::chrono::nanoseconds duration,
                                                                          std::string outcome) {
  auto pending = queue(*core, client_id, method, target, duration, outcome, QueuedFrom::worker);
  co_return co_await committed(std::move(pending));
}

}  // namespace tarno::core::service::audit

namespace tarno::core::service::dispatch {

namespace {

constexpr std::uint64_t kDefaultListLimit = 100;
constexpr std::uint64_t kMaxListLimit = 200;

Result audit_list(const Call& call, const json::Value& params) {
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(unsigned_param(params, "limit").value_or(kDefaultListLimit), 1, kMaxListLimit);
  const std::uint64_t offset = unsigned_param(params, "offset").value_or(0);
  auto entries = call.core->store().recent<json::Value>("audit", limit, offset);
  if (!entries) return std::unexpected(failure(entries.error()));
  return json::Value{{"entries", std::move(*entries)}};
}

constexpr Method kMethods[] = {
    sync_method<audit_list>("audit.list", Access::admin, Runs::database),
};

}  // namespace

std::span<const Method> audit_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
