// What local terminals cost the real daemon in memory: the resident set of
// tarnod idle, with 50 local terminals that have each printed 2.7 MB (held
// in their output rings), and once they are closed and the 5-second sweep
// has run. The daemon is the tarnod built beside this program (or $TARNOD).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnod_bench_support.hpp"
#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/proc.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "flags.hpp"

namespace {

using tarno::bench::tarnod;

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kTerminals = 50;
constexpr std::size_t kPrinted = 2'700'000;

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// The resident set once it has stopped changing by more than 1 MB for a
// second, or after `limit`.
std::uint64_t settled_resident(pid_t pid, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  std::uint64_t last = tarno::testing::resident_bytes(pid);
  auto steady_since = Clock::now();
  while (Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    const std::uint64_t now = tarno::testing::resident_bytes(pid);
    const std::uint64_t change = now > last ? now - last : last - now;
    if (change > 1'000'000) {
      steady_since = Clock::now();
      last = now;
    } else if (Clock::now() - steady_since >= 1s) {
      return now;
    }
  }
  return last;
}

void BM_LocalTerminalMemory(benchmark::State& state) {
  tarno::testing::TempDir dir;
  // A "shell" that prints its share of output, then idles.
  const auto printer = dir / "print.sh";
  {
    std::ofstream out(printer);
    out << "#!/bin/sh\nhead -c " << kPrinted << " /dev/zero | tr '\\0' x\nexec sleep 100000\n";
  }
  std::filesystem::permissions(printer, std::filesystem::perms::owner_all);

  auto started = tarno::testing::Daemon::start({tarnod(), dir / "data", dir.path(), {}});
  if (!started) return state.SkipWithError(("cannot start tarnod: " + started.error()).c_str());
  auto& daemon = *started;
  auto set = daemon.call("settings.update", {{"shell", printer.string()}});
  if (!set || !set->contains("result")) return state.SkipWithError("cannot set the shell");

  double idle = 0, full = 0, closed = 0;
  for (auto _ : state) {
    idle = megabytes(settled_resident(daemon.pid(), 5s));
    std::vector<std::string> ids;
    for (int i = 0; i < kTerminals; ++i) {
      auto opened = daemon.call("terminal.open", json::object());
      if (!opened || !opened->contains("result")) return state.SkipWithError("cannot open a terminal");
      ids.push_back(daemon.focused_session());
    }
    full = megabytes(settled_resident(daemon.pid(), 30s));
    const auto closing = Clock::now();
    for (const auto& id : ids) daemon.call("terminal.close", {{"id", id}});
    // The sweep runs every 5 seconds; the memory is back once one has run
    // after the sessions were gone.
    std::this_thread::sleep_for(6s);
    closed = megabytes(settled_resident(daemon.pid(), 15s));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - closing).count());
  }
  state.counters["idle_MB"] = idle;
  state.counters["full_MB"] = full;
  state.counters["closed_MB"] = closed;
  std::printf(
      "tarnod resident: idle %.1f MB; %d local terminals of %.1f MB output each %.1f MB; closed and swept %.1f MB\n",
      idle, kTerminals, megabytes(kPrinted), full, closed);
  daemon.stop();
}
BENCHMARK(BM_LocalTerminalMemory)->Apply(tarno::bench::iterations<1>)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
