/*
 * Takes viewers off shared monitoring entries, closes workers left without viewers, and decides
 * which parts of a sample are old enough to collect again. Two plain mutexes guard the
 * subscription and entry maps and are not held across a co_await, while an entry's own awaitable
 * lock covers its viewers, worker and sample times. Code that holds the entries mutex only tries
 * an entry's lock, so it never waits for one there. For sampling, due compares an entry's
 * timestamps with what was asked, and request_line turns the answer into one line of letters.
 */
#include "tarno/core/monitor/manager.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tarno/kernel/serialised.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::service::monitoring {

namespace asio = boost::asio;
using monitor::worker::Worker;
using namespace std::chrono_literals;

// Works on a copy of the stored reply, so trimming the process list for a compact snapshot leaves
// the entry's full list intact.
json::Value Entry::snapshot(bool full, std::optional<std::uint64_t> interval) const {
  json::Value out = reply;
  if (full) {
    out["activity_processes"] = activity_processes;
    out["activity_disk_io"] = activity_disk_io;
    out["snapshot_id"] = snapshot_id;
  }
  if (interval) out["interval_seconds"] = *interval;
  if (!full) {
    json::Value& processes = out["sample"]["processes"];
    if (processes.is_array() && processes.size() >= kCompactProcesses)
      processes.erase(processes.begin() + kCompactProcesses, processes.end());
  }
  return out;
}

// A viewer idle for exactly kEntryViewerIdle is already dropped. Callers hold the entry's lock,
// since this changes viewers.
void Entry::expire_viewers(Instant now) {
  std::erase_if(viewers, [&](const auto& viewer) { return now - viewer.second >= kEntryViewerIdle; });
}

namespace {

// Takes the worker by value, so the coroutine itself owns it until the close has finished.
asio::awaitable<void> close_worker(Worker worker) {
  auto closing = worker.close();
  co_await std::move(closing);
}

// Runs every close side by side and waits for all. The branches share the
// caller's executor, which therefore serialises and launches them.
asio::awaitable<void> close_side_by_side(std::vector<asio::awaitable<void>> closes) {
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  // A deferred co_spawn only describes the work; the branches start when the group is awaited.
  for (auto& close : closes) ops.push_back(asio::co_spawn(executor, std::move(close), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)co_await std::move(waiting);
}

asio::awaitable<void> close_together(std::vector<asio::awaitable<void>> closes) {
  if (closes.empty()) co_return;
  auto closing = kernel::run_serialised(close_side_by_side(std::move(closes)));
  co_await std::move(closing);
}

// Closes every worker, each in a task of its own, and waits for all.
asio::awaitable<void> close_workers(std::vector<Worker> workers) {
  std::vector<asio::awaitable<void>> closes;
  for (auto& worker : workers) closes.push_back(close_worker(std::move(worker)));
  auto closing = close_together(std::move(closes));
  co_await std::move(closing);
}

// Gives up when the entry's lock is not obtained within one second, which bounds how long a busy
// entry can delay close_all at this step.
asio::awaitable<void> close_entry(EntryPtr entry) {
  auto locking = entry->lock.lock();
  auto guard = co_await kernel::with_timeout(1s, std::move(locking));
  if (!guard) co_return;
  if (entry->worker) {
    Worker worker = std::move(*entry->worker);
    // Moving out of an optional leaves it engaged, so the reset is what makes later checks see no
    // worker.
    entry->worker.reset();
    auto closing = worker.close();
    co_await std::move(closing);
  }
}

}  // namespace

std::size_t MonitorManager::size() {
  std::lock_guard lock(entries_mutex);
  return entries.size();
}

// Ends one viewer's subscription, then visits the entries it named, and returns how many entries
// remain after the sweep.
asio::awaitable<std::size_t> MonitorManager::release(std::string viewer, Instant now) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(subscriptions_mutex);
    if (auto it = subscriptions.find(viewer); it != subscriptions.end()) {
      keys = std::move(it->second.keys);
      subscriptions.erase(it);
    }
  }
  // The pointers are copied out so that the entry locks can be awaited without holding the entries
  // mutex.
  std::vector<EntryPtr> touched;
  {
    std::lock_guard lock(entries_mutex);
    for (const auto& key : keys)
      if (auto it = entries.find(key); it != entries.end()) touched.push_back(it->second);
  }
  for (const auto& entry : touched) {
    auto locking = entry->lock.lock();
    auto guard = co_await std::move(locking);
    entry->viewers.erase(viewer);
    // Other idle viewers go as well, otherwise one of them would keep the worker running.
    entry->expire_viewers(now);
    if (entry->viewers.empty()) {
      if (entry->worker) {
        Worker worker = std::move(*entry->worker);
        entry->worker.reset();
        auto closing = worker.close();
        co_await std::move(closing);
      }
      // With no sample time, due reports the base part as stale the next time this entry is used.
      entry->sampled_at.reset();
    }
  }
  std::lock_guard lock(entries_mutex);
  std::erase_if(entries, [](const auto& item) {
    // The predicate cannot await, so an entry locked elsewhere is kept.
    auto guard = item.second->lock.try_lock();
    return guard && item.second->viewers.empty();
  });
  co_return entries.size();
}

// Drops idle subscriptions and entries without live viewers. Workers are moved out under the mutex
// but closed after it is released, because closing suspends.
asio::awaitable<void> MonitorManager::maintain(Instant now) {
  {
    std::lock_guard lock(subscriptions_mutex);
    std::erase_if(subscriptions, [&](const auto& item) { return now - item.second.last_seen >= kSubscriptionIdle; });
  }
  std::vector<Worker> closing;
  {
    std::lock_guard lock(entries_mutex);
    std::erase_if(entries, [&](const auto& item) {
      auto guard = item.second->lock.try_lock();
      // A locked entry is in use and is left for a later call.
      if (!guard) return false;
      Entry& entry = *item.second;
      entry.expire_viewers(now);
      if (!entry.viewers.empty()) return false;
      if (entry.worker) {
        closing.push_back(std::move(*entry.worker));
        entry.worker.reset();
      }
      return true;
    });
  }
  auto closed = close_workers(std::move(closing));
  co_await std::move(closed);
}

asio::awaitable<void> MonitorManager::close_all() {
  {
    std::lock_guard lock(subscriptions_mutex);
    subscriptions.clear();
  }
  std::vector<EntryPtr> taken;
  {
    std::lock_guard lock(entries_mutex);
    // Emptying the map first means that lookups no longer find these entries while they close.
    for (auto& item : entries) taken.push_back(std::move(item.second));
    entries.clear();
  }
  std::vector<asio::awaitable<void>> closes;
  for (auto& entry : taken) closes.push_back(close_entry(std::move(entry)));
  auto closing = close_together(std::move(closes));
  co_await std::move(closing);
}

// Compares whole seconds. With rounding, a fraction of 0.85 s or more counts as a full second: for
// a threshold of 5 s, 4.85 s elapsed becomes 5 and passes, while without rounding it stays 4 and
// fails. If now is not after since, only a threshold of zero or less passes.
bool elapsed_at_least(Instant since, Instant now, std::chrono::seconds threshold, bool rounding) {
  if (now <= since) return threshold.count() <= 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since);
  std::int64_t whole = elapsed.count() / 1'000'000'000;
  const std::int64_t fraction = elapsed.count() % 1'000'000'000;
  if (rounding && fraction > 849'999'999) ++whole;
  return whole >= threshold.count();
}

// A part that has never been sampled is always stale. An asked interval replaces the default
// thresholds for the base and process parts and turns on rounding; disks and hardware keep their
// fixed 60 and 300 seconds.
Due due(const Entry& entry, const Asked& asked, Instant now) {
  const bool rounding = asked.interval.has_value();
  auto stale = [&](const std::optional<Instant>& at, std::chrono::seconds threshold) {
    return !at || elapsed_at_least(*at, now, threshold, rounding);
  };
  Due out;
  const auto base =
      asked.interval ? std::chrono::seconds(*asked.interval) : std::chrono::seconds(entry.windows ? 15 : 5);
  const auto list =
      asked.interval ? std::chrono::seconds(*asked.interval) : std::chrono::seconds(entry.windows ? 15 : 10);
  out.base = stale(entry.sampled_at, base);
  out.disks = stale(entry.disks_sampled_at, 60s);
  // A fresh list is still collected again when the sort differs from the stored one, or when
  // activity is asked for and activity_processes is not set.
  out.processes = asked.processes && (stale(entry.process_sampled_at, list) || asked.sort != entry.process_sort ||
                                      (asked.activity && !entry.activity_processes));
  out.hardware = asked.hardware && stale(entry.hardware_sampled_at, 300s);
  out.disk_io = asked.disk_io && !entry.activity_disk_io;
  return out;
}

std::string request_line(const Due& due, const Asked& asked, bool local_cpu) {
  std::string line = "B";
  if (due.disks) line += 'D';
  if (due.processes) line += 'P';
  if (due.hardware) line += 'H';
  if (asked.activity) line += 'A';
  if (asked.disk_io) line += 'I';
  if (local_cpu) line += 'N';
  return line;
}

// Gives 0 without an earlier time or when the clock has not advanced, so the result is never
// negative.
double seconds_since(const std::optional<Instant>& since, Instant now) {
  if (!since || now <= *since) return 0;
  return std::chrono::duration<double>(now - *since).count();
}

}  // namespace tarno::core::service::monitoring
