// The notification hub under load: 100,000 distinct signals submitted from
// 8 threads and recorded into a real notifications.sqlite, beside a bare
// loop of the same upsert and retention statements on a plain sqlite3
// connection with the same pragmas, one transaction per event as the
// recorder does. Each producer waits for the recorder every 32 signals, so
// that 8 × 32 never overflow the 256 slots and every signal is recorded.
// Also the time of one submit (p99) beside a bare non-blocking send on a
// mutex-guarded bounded queue with a consumer that does nothing.
//
// TARNO_BENCH_SIGNALS overrides the number of signals.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarno/core/notifications/hub.hpp"
#include "tarno/json/codec.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "flags.hpp"

namespace {

namespace n = tarno::core::notifications;
using Clock = std::chrono::steady_clock;

// Also the stride by which the producers share out the signals, and the number of terminal ids the
// bare loop cycles through.
constexpr int kThreads = 8;
constexpr int kBatch = 32;

// A value that is not a number parses as 0; the loops then submit nothing and p99_us returns 0.
std::size_t signals() {
  const char* given = std::getenv("TARNO_BENCH_SIGNALS");
  return given ? std::strtoull(given, nullptr, 10) : 100'000;
}

// Nearest-rank percentile: the rank is 99% of the size rounded up, less one for the index. 100
// values give index 98, and a single value gives index 0. Takes its argument by value because it
// sorts it.
double p99_us(std::vector<std::uint64_t> ns) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  return static_cast<double>(ns[(ns.size() * 99 + 99) / 100 - 1]) / 1000.0;
}

// Each holds the figure of the last iteration run, and stays 0 if its benchmark did not run.
double hub_rate = 0, bare_rate = 0, hub_submit_p99 = 0, bare_send_p99 = 0;

// The rate spans the first submit to the last flush, so it includes the producers' waits for the
// recorder; the p99 covers the submit calls alone.
void BM_HubRecording(benchmark::State& state) {
  const std::size_t total = signals();
  for (auto _ : state) {
    // Declared before the hub and so destroyed after it: the directory outlives the store that is
    // open in it.
    tarno::testing::TempDir dir;
    auto hub = n::NotificationHub::open(dir.path(), "bench", nullptr);
    if (!hub) {
      state.SkipWithError("cannot open the hub");
      return;
    }
    // One vector for each producer, so times are noted without a lock. They are merged only after
    // the joins.
    std::vector<std::vector<std::uint64_t>> times(kThreads);
    const auto start = Clock::now();
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        auto& mine = times[t];
        // Enough for the largest share: of 100 signals, threads 0 to 3 take 13 each and the rest
        // 12, and 100 / 8 + 1 is 13.
        mine.reserve(total / kThreads + 1);
        // Thread t takes t, t + 8, t + 16 and so on, so together the producers cover each number
        // below `total` exactly once.
        for (std::size_t i = t; i < total; i += kThreads) {
          n::Signal s;
          s.source = "terminal";
          s.kind = "attention";
          s.title = "Build";
          s.summary = "signal " + std::to_string(i);
          // The signal is already built here, but making the terminal id string falls within the
          // timed call.
          const auto before = Clock::now();
          (*hub)->submit("terminal-" + std::to_string(t), "local", std::move(s));
          // The clock's ticks are taken as nanoseconds, which p99_us turns into microseconds.
          mine.push_back(static_cast<std::uint64_t>((Clock::now() - before).count()));
          // Outside the submit's own time. A producer with 100 signals flushes after 32, 64 and
          // 96; its last 4 are covered by the flush after the joins.
          if (mine.size() % kBatch == 0) (*hub)->flush();
        }
      });
    }
    for (auto& p : producers) p.join();
    (*hub)->flush();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto page = (*hub)->list(0, 2000);
    // Taken from the last event's sequence, not from the number listed: retention keeps only the
    // newest events, so their count would stop growing at the limit.
    const std::uint64_t recorded = page.events.empty() ? 0 : page.events.back().sequence;
    hub_rate = static_cast<double>(recorded) / seconds;
    std::vector<std::uint64_t> all;
    for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
    hub_submit_p99 = p99_us(std::move(all));
    state.counters["recorded"] = static_cast<double>(recorded);
    state.counters["events_per_s"] = hub_rate;
    state.counters["submit_p99_us"] = hub_submit_p99;
  }
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

void BM_BareSqlite(benchmark::State& state) {
  const std::size_t total = signals();
  for (auto _ : state) {
    tarno::testing::TempDir dir;
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir.path() / "notifications.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                    nullptr);
    sqlite3_busy_timeout(db, 2000);
    // auto_vacuum comes first because SQLite can switch it on directly only before the database
    // has tables.
    exec(db,
         "PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS events(id TEXT PRIMARY "
         "KEY,sequence INTEGER NOT NULL,data TEXT NOT NULL); CREATE INDEX IF NOT EXISTS notification_sequence ON "
         "events(sequence);");
    sqlite3_stmt* upsert = nullptr;
    sqlite3_stmt* prune = nullptr;
    // Both statements are prepared once, before the clock starts, so the loop pays for running
    // them and not for parsing. The ids below are distinct, so the conflict branch is not taken.
    sqlite3_prepare_v2(db,
                       "INSERT INTO events VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET "
                       "sequence=excluded.sequence,data=excluded.data",
                       -1, &upsert, nullptr);
    // Keeps the 2000 highest sequences. The event with sequence 2001 thus removes sequence 1, and
    // from then on each transaction deletes one row.
    sqlite3_prepare_v2(db,
                       "DELETE FROM events WHERE sequence NOT IN (SELECT sequence FROM events ORDER BY sequence DESC "
                       "LIMIT 2000) OR json_extract(data,'$.created_at') < ?1",
                       -1, &prune, nullptr);
    // Read once and given to all events, so the age cutoff bound below lies before each created_at
    // and only the count limit deletes rows.
    const std::uint64_t now = n::now();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < total; ++i) {
      n::NotificationEvent e;
      // The large base keeps the last group at 12 digits, as in a UUID: i = 7 gives 100000000007.
      e.id = "00000000-0000-4000-8000-" + std::to_string(100'000'000'000 + i);
      e.sequence = i + 1;
      e.instance_id = "bench";
      e.terminal_id = "terminal-" + std::to_string(i % kThreads);
      e.target = "local";
      e.source = "terminal";
      e.kind = "attention";
      e.title = "Build";
      e.summary = "signal " + std::to_string(i);
      e.created_at = now;
      e.delivery = "queued";
      const std::string data = tarno::json::write(e);
      // DEFERRED takes no lock until the upsert runs. The upsert and its prune commit together.
      exec(db, "BEGIN DEFERRED");
      sqlite3_bind_text(upsert, 1, e.id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(upsert, 2, static_cast<sqlite3_int64>(e.sequence));
      sqlite3_bind_text(upsert, 3, data.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(upsert);
      // SQLite refuses new bindings on a stepped statement until it is reset, so the next event
      // depends on this.
      sqlite3_reset(upsert);
      sqlite3_bind_int64(prune, 1, static_cast<sqlite3_int64>(now - 604'800'000));
      sqlite3_step(prune);
      sqlite3_reset(prune);
      exec(db, "COMMIT");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The statements go first: sqlite3_close refuses to close a connection that still has
    // unfinalized ones.
    sqlite3_finalize(upsert);
    sqlite3_finalize(prune);
    sqlite3_close(db);
    bare_rate = static_cast<double>(total) / seconds;
    state.counters["events_per_s"] = bare_rate;
  }
}

// The reference of one submit: a try-send on a bounded queue of 256 slots.
void BM_BareChannelSend(benchmark::State& state) {
  const std::size_t total = signals();
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::unique_ptr<std::string>> queue;
    bool done = false;
    // Holds the mutex except while waiting, so it empties the queue in one go once awake. It
    // returns only when `done` is set and nothing is left.
    std::thread consumer([&] {
      std::unique_lock lock(mutex);
      for (;;) {
        ready.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        queue.pop_front();
      }
    });
    std::vector<std::vector<std::uint64_t>> times(kThreads);
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        for (std::size_t i = t; i < total; i += kThreads) {
          // Allocated before the clock starts, so the time covers the lock, the push and the
          // notify.
          auto item = std::make_unique<std::string>("signal " + std::to_string(i));
          const auto before = Clock::now();
          {
            std::lock_guard lock(mutex);
            // With the queue full the item is dropped without waiting, and the attempt's time
            // still counts.
            if (queue.size() < n::kChannelSlots) queue.push_back(std::move(item));
            ready.notify_one();
          }
          times[t].push_back(static_cast<std::uint64_t>((Clock::now() - before).count()));
        }
      });
    }
    for (auto& p : producers) p.join();
    {
      std::lock_guard lock(mutex);
      // Set under the mutex so that the consumer cannot miss it between testing its condition and
      // going to sleep. The producers have been joined, so nothing is queued afterwards.
      done = true;
    }
    ready.notify_all();
    consumer.join();
    std::vector<std::uint64_t> all;
    for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
    bare_send_p99 = p99_us(std::move(all));
    state.counters["send_p99_us"] = bare_send_p99;
  }
}

// Wall time, because much of the work is done on other threads and the main thread's CPU time
// would leave it out.
BENCHMARK(BM_HubRecording)->Apply(tarno::bench::iterations<1>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSqlite)->Apply(tarno::bench::iterations<1>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareChannelSend)->Apply(tarno::bench::iterations<1>)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The target is only printed: a ratio below it does not change the exit code. Without a bare
  // rate the ratio shows as 0.
  std::printf("recorded events/s: hub %.0f, bare sqlite3 %.0f, ratio %.2f (target >= 0.5)\n", hub_rate, bare_rate,
              bare_rate > 0 ? hub_rate / bare_rate : 0.0);
  std::printf("submit p99: hub %.2f us, bare channel send %.2f us\n", hub_submit_p99, bare_send_p99);
  return 0;
}
