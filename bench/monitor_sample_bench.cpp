// monitor.sample of a loopback sshd through the real tarnod, in activity
// mode with the process list and a warm collector (the sort order
// alternates so that every call samples), beside `top -b -n 1 -w 512` run
// over one OpenSSH master to the same sshd, in the same run. Prints the
// median of each, the daemon's CPU time per sample and tarnod / top.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnod_bench_support.hpp"
#include "tarno/testing/proc.hpp"
#include "flags.hpp"
#include "rounds.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Also the divisor for the daemon's CPU time in BM_TarnodMonitorSample, so it has to stay the
// count that measure hands to time_rounds.
constexpr int kRounds = 30;

using Setup = tarno::bench::TarnodWithHost;

// Built on the first call and shared by both benchmarks. A setup failure stays in `error`, which
// each benchmark checks before it uses the host.
Setup& setup() {
  static Setup s;
  return s;
}

// In seconds, indexed by Path. Zero means that side has not been measured, and main then prints no
// comparison.
double median_of[2] = {0, 0};
double daemon_cpu_per_sample = 0;
enum Path { tarnod, top };

void measure(benchmark::State& state, Path path, const std::function<bool(int)>& once) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  if (!tarno::bench::time_rounds(state, kRounds, median_of[path], once, nullptr, tarno::bench::IterationTime::median))
    state.SkipWithError("a round failed");
}

// Odd rounds sort by memory and even ones by cpu, so two rounds in a row never send the same
// request. The warm-up asks as round 1 and gets memory.
json sample(Setup& s, int round) {
  return s.call("monitor.sample", {{"viewer", "bench"},
                                   {"target", s.host_id},
                                   {"activity", true},
                                   {"processes", true},
                                   {"process_sort", round % 2 ? "memory" : "cpu"}});
}

void BM_TarnodMonitorSample(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  if (!s.call("connection.open", {{"target", s.host_id}}).contains("result"))
    return state.SkipWithError("cannot open the connection");
  if (!sample(s, 1).contains("result")) return state.SkipWithError("the first sample failed");  // warm collector
  // Read after the connection is open and the warm-up sample is done, so that neither is charged
  // to the measured rounds.
  const double before = tarno::testing::cpu_seconds(s.daemon->pid());
  // A reply without a sequence reads as 0, which equals this start value, so it fails the first
  // round instead of passing as a sample.
  std::uint64_t sequence = 0;
  measure(state, tarnod, [&](int round) {
    const json got = sample(s, round);
    if (!got.contains("result")) return false;
    const std::uint64_t now = got["result"].value("sequence", std::uint64_t{0});
    if (now == sequence) return false;  // a cached answer would not measure a sample
    sequence = now;
    return true;
  });
  // Covers all the daemon did between the two readings. For example, 0.6 s over 30 rounds gives
  // 0.02 s, reported as 20 ms.
  daemon_cpu_per_sample = (tarno::testing::cpu_seconds(s.daemon->pid()) - before) / kRounds;
  state.counters["daemon_cpu_ms"] = daemon_cpu_per_sample * 1e3;
  s.call("monitor.release", {{"viewer", "bench"}});
}

// The master, the clients of each round and the final exit request must all name this same socket.
std::string master_socket() { return (setup().dir / "master.sock").string(); }

void BM_OpenSshTop(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  // With -fN ssh goes to the background once it has authenticated and runs no command, so `run`
  // returns with the master ready for the rounds.
  std::vector<std::string> start = {"/usr/bin/ssh", "-M", "-S", master_socket(), "-fN"};
  for (const auto& o : s.openssh_options()) start.push_back(o);
  start.push_back("root@127.0.0.1");
  if (s.run(start) != 0) return state.SkipWithError("cannot start the OpenSSH master");
  // Each round starts a new ssh client, whose start-up is part of the time. The redirection runs
  // on the remote side, so top's output is not sent back.
  measure(state, top, [&](int) {
    std::vector<std::string> argv = {"/usr/bin/ssh", "-S", master_socket()};
    for (const auto& o : s.openssh_options()) argv.push_back(o);
    argv.insert(argv.end(), {"root@127.0.0.1", "top -b -n 1 -w 512 >/dev/null"});
    return s.run(argv) == 0;
  });
  // The master is detached and would outlive the benchmark unless told to exit.
  s.run({"/usr/bin/ssh", "-S", master_socket(), "-O", "exit", "root@127.0.0.1"});
}

BENCHMARK(BM_OpenSshTop)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<1>)->UseManualTime();
BENCHMARK(BM_TarnodMonitorSample)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<1>)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Either benchmark may have been filtered out or have failed. The check also keeps the ratio
  // from dividing by zero.
  if (median_of[tarnod] > 0 && median_of[top] > 0)
    std::printf(
        "monitor.sample with processes over SSH: tarnod median %.1f ms (daemon CPU %.1f ms per sample), "
        "top -b -n 1 over a master median %.1f ms; tarnod / top %.2f\n",
        median_of[tarnod] * 1e3, daemon_cpu_per_sample * 1e3, median_of[top] * 1e3, median_of[tarnod] / median_of[top]);
  return 0;
}
