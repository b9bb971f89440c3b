// Core::call of settings.defaults and of hosts.list with the admin token,
// from 8 coroutines at once, beside a direct call of the same handler body
// in the same way (for hosts.list, the same blocking job on the same pool).
// The difference is what the call path adds: the stopping check, the
// configuration-restore lock, caller resolution, routing, the publish and
// wake rules and the metrics. It is meant to stay under 20% of the direct
// figure; calls/s and the overhead are printed at the end.
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "tarno/core/blocking.hpp"
#include "tarno/core/service/configuration.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/kernel/notify.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/settings.hpp"
#include "flags.hpp"
#include "time_ratio_reporter.hpp"

namespace {

namespace asio = boost::asio;
using tarno::core::service::Core;

constexpr int kCoroutines = 8;
constexpr int kHosts = 20;

std::filesystem::path bench_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarno-core-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

tarno::kernel::Runtime& runtime() {
  static tarno::kernel::Runtime r({.workers = kCoroutines});
  return r;
}

struct Fixture {
  std::shared_ptr<Core> core;
  std::string admin;
};

Fixture& fixture() {
  static Fixture f = [] {
    auto opened = Core::open(bench_dir() / "data", runtime().executor());
    if (!opened) {
      std::cerr << opened.error().report() << "\n";
      std::abort();
    }
    Fixture out{*opened, {}};
    for (int i = 0; i < kHosts; ++i) {
      auto host =
          tarno::protocol::HostProfile::create("host " + std::to_string(i), "10.0.0." + std::to_string(i), "ops");
      host.id = "host-" + std::to_string(100 + i);
      if (!out.core->store().put("hosts", host.id, host)) std::abort();
    }
    std::ifstream in(bench_dir() / "data" / "admin.token");
    std::getline(in, out.admin);
    return out;
  }();
  return f;
}

using Round = asio::awaitable<void> (*)();

struct Progress {
  std::atomic<int> left{kCoroutines};
  tarno::kernel::Notify done;
};

asio::awaitable<void> rounds(int n, Round one, Progress* progress) {
  for (int i = 0; i < n; ++i) {
    auto round = one();
    co_await std::move(round);
  }
  if (--progress->left == 0) progress->done.notify_one();
}

asio::awaitable<void> direct_defaults() {
  auto value = tarno::protocol::default_settings();
  benchmark::DoNotOptimize(value);
  co_return;
}

asio::awaitable<void> call_defaults() {
  auto& f = fixture();
  auto call = f.core->call(f.admin, "settings.defaults", nlohmann::json::object());
  auto result = co_await std::move(call);
  if (!result) std::abort();
  benchmark::DoNotOptimize(result);
}

asio::awaitable<void> direct_hosts() {
  auto core = fixture().core;
  auto job = tarno::core::blocking::run(
      [core] { return tarno::core::service::configuration::list_hosts(*core, std::nullopt); });
  auto result = co_await std::move(job);
  if (!result || result->size() != kHosts) std::abort();
  benchmark::DoNotOptimize(result);
}

asio::awaitable<void> call_hosts() {
  auto& f = fixture();
  auto call = f.core->call(f.admin, "hosts.list", nlohmann::json::object());
  auto result = co_await std::move(call);
  if (!result || result->size() != kHosts) std::abort();
  benchmark::DoNotOptimize(result);
}

asio::awaitable<void> all_done(Progress* progress) {
  // notify_one keeps its wake-up for a waiter that comes later.
  co_await progress->done.notified();
}

template <Round One>
void BM_Concurrent(benchmark::State& state) {
  fixture();
  const int per = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Progress progress;
    // Spawned from this thread, not from a worker: work handed on by a
    // worker stays on it, and the 8 would take turns on one thread. From
    // here each goes to the next worker in turn, as connections do, and two
    // may share one as two connections may.
    auto executor = runtime().executor();
    for (int c = 0; c < kCoroutines; ++c) asio::co_spawn(executor, rounds(per, One, &progress), asio::detached);
    runtime().run_until(all_done(&progress));
  }
  state.SetItemsProcessed(state.iterations() * per * kCoroutines);
}

BENCHMARK(BM_Concurrent<direct_defaults>)
    ->Name("defaults/direct")
    ->Arg(2000)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Apply(tarno::bench::repetitions<5>)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Concurrent<call_defaults>)
    ->Name("defaults/call")
    ->Arg(2000)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Apply(tarno::bench::repetitions<5>)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Concurrent<direct_hosts>)
    ->Name("hosts.list/direct")
    ->Arg(200)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Apply(tarno::bench::repetitions<5>)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Concurrent<call_hosts>)
    ->Name("hosts.list/call")
    ->Arg(200)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Apply(tarno::bench::repetitions<5>)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // The repetitions of the four run in a random order unless the run says
  // otherwise, so that the two of a pair are measured over the same stretch
  // of time: five runs of one after five of the other saw the direct side
  // alone drift by a fifth and more on a busy machine.
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  if (!tarno::bench::flag_value("benchmark_enable_random_interleaving"))
    args.insert(args.begin() + 1, interleaving.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  std::cout << kCoroutines << " coroutines, " << kHosts << " stored hosts, data in " << bench_dir() << "\n";
  // Calls/s of each pair and the call path's share of the direct time per
  // call.
  tarno::bench::TimeRatioReporter reporter;
  for (const std::string name : {"defaults", "hosts.list"})
    reporter.also_figures(
        name + "/direct", name + "/call",
        [name](std::ostream& out, const tarno::bench::Figures& direct, const tarno::bench::Figures& call) {
          const double direct_rate = direct.counter("items_per_second"), call_rate = call.counter("items_per_second");
          out << std::left << std::setw(12) << name << std::fixed << std::setprecision(0) << " direct " << direct_rate
              << " calls/s, Core::call " << call_rate << " calls/s, overhead " << std::setprecision(1)
              << (direct_rate / call_rate - 1.0) * 100 << "%\n";
        });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fixture().core.reset();
  std::error_code ignored;
  std::filesystem::remove_all(bench_dir(), ignored);
  return 0;
}
