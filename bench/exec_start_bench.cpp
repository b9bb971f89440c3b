// One execution end to end: exec.start of `true` through tarnod until
// exec.get shows it exited, on a loopback sshd beside OpenSSH running
// `cd -- / && true` over a master connection, and on this machine beside
// spawning `zsh -lc true`, in the same run. Prints the mean time of each
// and tarnod / reference.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarnod_bench_support.hpp"
#include "flags.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

// One timed iteration runs this many rounds and divides by it, so 0.8 s in total gives a mean of
// 20 ms.
constexpr int kRounds = 40;

using Setup = tarno::bench::TarnodWithHost;

// Created on first use and shared by the benchmarks. A failed start is left in its error string,
// which has to be checked before anything else is used.
Setup& setup() {
  static Setup s;
  return s;
}

// Mean seconds per round of each path.
double mean[4] = {0, 0, 0, 0};
// The values index mean, so a new path needs a slot there as well. A slot still at 0 marks a path
// that was not measured.
enum Path { tarnod_ssh, openssh, tarnod_local, zsh };

// Starts the command, then asks for its state again and again without sleeping, so the end is
// noticed within about one call's round trip. Any state other than running, cancel_requested or
// exited fails the round. The release is part of the timed round too.
bool run_in_tarnod(Setup& s, const std::string& target) {
  const json started = s.call("exec.start", {{"target", target}, {"command", "true"}, {"cwd", "/"}});
  if (!started.contains("result")) return false;
  const std::string id = started["result"]["execution_id"];
  for (;;) {
    const json now = s.call("exec.get", {{"id", id}});
    if (!now.contains("result")) return false;
    const std::string state = now["result"]["state"];
    if (state == "exited") break;
    if (state != "running" && state != "cancel_requested") return false;
  }
  s.call("exec.release", {{"id", id}});
  return true;
}

// Times all rounds of a path with its own clock and hands the sum to the library. A failed round
// returns before mean is written, so main prints no ratio from a broken run.
void measure(benchmark::State& state, Path path, const std::function<bool()>& once) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    const auto began = Clock::now();
    for (int i = 0; i < kRounds; ++i)
      if (!once()) return state.SkipWithError("a round failed");
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    state.SetIterationTime(seconds);
    mean[path] = seconds / kRounds;
  }
  state.counters["ms_per_round"] = mean[path] * 1e3;
}

// The master, every round and the final exit request must name the same socket to reach one
// connection.
std::string master_socket() { return (setup().dir / "master.sock").string(); }

std::vector<std::string> ssh_options() { return setup().openssh_options(); }
int run(std::vector<std::string> argv) { return setup().run(std::move(argv)); }

void BM_TarnodSsh(benchmark::State& state) {
  measure(state, tarnod_ssh, [] { return run_in_tarnod(setup(), setup().host_id); });
}

// The master is started before measure, so connecting and logging in are not timed. With -fN ssh
// goes to the background after authenticating and runs no command, which lets run return while the
// connection stays up for the rounds.
void BM_OpenSshMaster(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<std::string> start = {"/usr/bin/ssh", "-M", "-S", master_socket(), "-fN"};
  for (const auto& o : ssh_options()) start.push_back(o);
  start.push_back("root@127.0.0.1");
  if (run(start) != 0) return state.SkipWithError("cannot start the OpenSSH master");
  measure(state, openssh, [] {
    std::vector<std::string> argv = {"/usr/bin/ssh", "-S", master_socket()};
    for (const auto& o : ssh_options()) argv.push_back(o);
    // The command follows the destination as a single argument, so the remote shell, not a local
    // one, interprets the &&.
    argv.insert(argv.end(), {"root@127.0.0.1", "cd -- / && true"});
    return run(argv) == 0;
  });
  // The master is in the background and would otherwise outlive the benchmark. measure returns
  // normally after a failed round, so this is reached then too.
  run({"/usr/bin/ssh", "-S", master_socket(), "-O", "exit", "root@127.0.0.1"});
}

void BM_TarnodLocal(benchmark::State& state) {
  measure(state, tarnod_local, [] { return run_in_tarnod(setup(), "local"); });
}

void BM_ZshLogin(benchmark::State& state) {
  measure(state, zsh, [] { return run({"/bin/zsh", "-lc", "true"}) == 0; });
}

// Manual time makes the library report what measure sets, the total of all rounds; the
// ms_per_round counter carries the time of one.
BENCHMARK(BM_OpenSshMaster)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<1>)->UseManualTime();
BENCHMARK(BM_TarnodSsh)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<1>)->UseManualTime();
BENCHMARK(BM_ZshLogin)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<1>)->UseManualTime();
BENCHMARK(BM_TarnodLocal)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<1>)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A ratio needs both of its sides, so a filter that leaves one out also drops the line. Means of
  // 0.012 and 0.008 s print as 12.0 ms, 8.0 ms and 1.50.
  if (mean[tarnod_ssh] > 0 && mean[openssh] > 0)
    std::printf("exec of true over SSH: tarnod %.1f ms, ssh over a master %.1f ms; tarnod / ssh %.2f\n",
                mean[tarnod_ssh] * 1e3, mean[openssh] * 1e3, mean[tarnod_ssh] / mean[openssh]);
  if (mean[tarnod_local] > 0 && mean[zsh] > 0)
    std::printf("exec of true locally: tarnod %.1f ms, zsh -lc %.1f ms; tarnod / zsh %.2f\n", mean[tarnod_local] * 1e3,
                mean[zsh] * 1e3, mean[tarnod_local] / mean[zsh]);
  return 0;
}
