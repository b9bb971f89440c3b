// The hop from an async task to the blocking pool and back, with a job that
// does nothing, beside a bare hand-off between two threads through a mutex
// and condition variables in the same run: the calling thread hands a job to
// a thread that sleeps until it gets one, and sleeps itself until the answer
// comes back, so both sides pay the same two wake-ups. Measured through
// kernel::spawn_blocking, through core::blocking::run (which adds the permit
// pool), and from a thread outside the runtime through Runtime::run_until, as
// the search benchmark calls the core, with run_until alone for the way in
// and out. From one caller, then from four at once (as many as
// blocking::run lets in); the summary gives each hop's mean and p99 and its
// ratio to the bare hand-off.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "tarno/core/blocking.hpp"
#include "tarno/kernel/runtime.hpp"
#include "flags.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto kRunTime = std::chrono::seconds(2);

struct Figures {
  double mean_us = 0;
  double p99_us = 0;
};
std::map<std::string, Figures> results;

Figures summarise(std::vector<std::vector<double>>& per_caller, double seconds) {
  std::vector<double> all;
  for (auto& v : per_caller) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  if (all.empty()) return f;
  // The mean as a caller sees it: time over the hops each caller made.
  f.mean_us = seconds * 1e6 * static_cast<double>(per_caller.size()) / static_cast<double>(all.size());
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

void report(benchmark::State& state, const std::string& name, Figures f) {
  state.counters["mean_us"] = f.mean_us;
  state.counters["p99_us"] = f.p99_us;
  results[name + "/" + std::to_string(state.range(0))] = f;
}

tarno::kernel::Runtime& runtime() {
  static tarno::kernel::Runtime r;
  return r;
}

// A thread that runs one job at a time, handed over under a mutex.
class HandOff {
 public:
  HandOff()
      : thread_([this] {
          std::unique_lock lk(mutex_);
          for (;;) {
            job_ready_.wait(lk, [this] { return job_ || stop_; });
            if (stop_) return;
            auto job = std::move(job_);
            job_ = nullptr;
            lk.unlock();
            job();
            lk.lock();
            done_ = true;
            answer_ready_.notify_one();
          }
        }) {}
  ~HandOff() {
    {
      std::lock_guard lk(mutex_);
      stop_ = true;
    }
    job_ready_.notify_one();
    thread_.join();
  }

  void call(std::function<void()> job) {
    std::unique_lock lk(mutex_);
    job_ = std::move(job);
    done_ = false;
    job_ready_.notify_one();
    answer_ready_.wait(lk, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable job_ready_, answer_ready_;
  std::function<void()> job_;
  bool done_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// `callers` threads, each making the hops of its own `make_hop()` for
// kRunTime, every hop timed.
template <class MakeHop>
Figures on_threads(int callers, MakeHop make_hop) {
  std::vector<std::vector<double>> micros(callers);
  std::vector<std::thread> threads;
  const auto began = Clock::now();
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      auto hop = make_hop();
      const auto end = Clock::now() + kRunTime;
      for (auto now = Clock::now(); now < end;) {
        hop();
        const auto after = Clock::now();
        micros[i].push_back(std::chrono::duration<double, std::micro>(after - now).count());
        now = after;
      }
    });
  }
  for (auto& t : threads) t.join();
  return summarise(micros, std::chrono::duration<double>(Clock::now() - began).count());
}

// `callers` threads, each with a worker of its own, hand jobs over.
void BM_ThreadHandOff(benchmark::State& state) {
  Figures f;
  for (auto _ : state) {
    f = on_threads(static_cast<int>(state.range(0)), [] {
      return [worker = std::make_shared<HandOff>(), counter = 0]() mutable {
        worker->call([&counter] { benchmark::DoNotOptimize(++counter); });
      };
    });
  }
  report(state, "thread hand-off", f);
}

enum class Hop { spawn_blocking, blocking_run };

asio::awaitable<void> hops(Hop hop, std::vector<double>& micros) {
  int counter = 0;
  const auto end = Clock::now() + kRunTime;
  for (auto now = Clock::now(); now < end;) {
    if (hop == Hop::spawn_blocking) {
      auto job = tarno::kernel::spawn_blocking([&counter] { benchmark::DoNotOptimize(++counter); });
      auto r = co_await std::move(job);
      if (!r) std::abort();
    } else {
      auto job = tarno::core::blocking::run([&counter] { benchmark::DoNotOptimize(++counter); });
      auto r = co_await std::move(job);
      if (!r) std::abort();
    }
    const auto after = Clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(after - now).count());
    now = after;
  }
}

// `callers` tasks, each on a strand of its own, as connections are.
void measure_hops(benchmark::State& state, Hop hop, const std::string& name) {
  const int callers = static_cast<int>(state.range(0));
  Figures f;
  for (auto _ : state) {
    std::vector<std::vector<double>> micros(callers);
    std::vector<std::future<void>> done;
    const auto began = Clock::now();
    for (int i = 0; i < callers; ++i)
      done.push_back(asio::co_spawn(asio::make_strand(runtime().executor()), hops(hop, micros[i]), asio::use_future));
    for (auto& d : done) d.get();
    f = summarise(micros, std::chrono::duration<double>(Clock::now() - began).count());
  }
  report(state, name, f);
}

void BM_SpawnBlocking(benchmark::State& state) { measure_hops(state, Hop::spawn_blocking, "spawn_blocking"); }
void BM_BlockingRun(benchmark::State& state) { measure_hops(state, Hop::blocking_run, "blocking::run"); }

asio::awaitable<int> nothing(int& counter) { co_return ++counter; }

// From threads outside the runtime, each hop wrapped in run_until; and
// run_until alone, the way in and out of the runtime.
void run_until_hops(benchmark::State& state, bool blocking) {
  Figures f;
  for (auto _ : state) {
    f = on_threads(static_cast<int>(state.range(0)), [blocking] {
      return [blocking, counter = 0]() mutable {
        if (blocking) {
          auto r = runtime().run_until(tarno::core::blocking::run([&counter] { benchmark::DoNotOptimize(++counter); }));
          if (!r) std::abort();
        } else {
          benchmark::DoNotOptimize(runtime().run_until(nothing(counter)));
        }
      };
    });
  }
  report(state, blocking ? "run_until(blocking::run)" : "run_until", f);
}

void BM_RunUntil(benchmark::State& state) { run_until_hops(state, false); }
void BM_RunUntilBlockingRun(benchmark::State& state) { run_until_hops(state, true); }

BENCHMARK(BM_ThreadHandOff)
    ->Arg(1)
    ->Arg(4)
    ->Apply(tarno::bench::iterations<1>)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpawnBlocking)
    ->Arg(1)
    ->Arg(4)
    ->Apply(tarno::bench::iterations<1>)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockingRun)
    ->Arg(1)
    ->Arg(4)
    ->Apply(tarno::bench::iterations<1>)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunUntil)
    ->Arg(1)
    ->Arg(4)
    ->Apply(tarno::bench::iterations<1>)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunUntilBlockingRun)
    ->Arg(1)
    ->Arg(4)
    ->Apply(tarno::bench::iterations<1>)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  runtime();
  benchmark::RunSpecifiedBenchmarks();
  for (int n : {1, 4}) {
    const auto bare = results.find("thread hand-off/" + std::to_string(n));
    if (bare == results.end()) continue;
    std::printf("%d caller(s): thread hand-off %.1f us (p99 %.1f us)\n", n, bare->second.mean_us, bare->second.p99_us);
    for (const char* name : {"spawn_blocking", "blocking::run", "run_until", "run_until(blocking::run)"}) {
      const auto hop = results.find(std::string(name) + "/" + std::to_string(n));
      if (hop == results.end()) continue;
      std::printf("  %-26s %.1f us (p99 %.1f us), %.2fx the hand-off\n", name, hop->second.mean_us, hop->second.p99_us,
                  hop->second.mean_us / bare->second.mean_us);
    }
  }
  benchmark::Shutdown();
  return 0;
}
