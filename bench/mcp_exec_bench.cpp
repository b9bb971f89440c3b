// An agent's command end to end: tarno_call exec.start of `true`, then
// tarno_call exec.get polled until it has ended, each an MCP request over
// loopback HTTP to the real tarnod, beside `ssh -S <master socket> host
// true` over one OpenSSH master to the same loopback sshd, in the same run.
// Prints the median of 50 rounds of each and tarnod / ssh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnod_bench_support.hpp"
#include "flags.hpp"
#include "rounds.hpp"
#include "mcp_bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kRounds = 50;

// The base class is built first, so its error already tells whether tarnod and the host came up;
// the agent is made only when it is empty. Either failure ends in the same error string, which the
// benchmarks check before they measure.
struct Setup : tarno::bench::TarnodWithHost {
  tarno::bench::McpAgent agent;

  Setup() {
    if (!error.empty()) return;
    // The lambda keeps the address of this object, so a Setup must stay where it was built, as the
    // static in setup() does.
    agent = tarno::bench::McpAgent([this](std::string_view m, const json& p) { return call(m, p); },
                                   {{"name", "bench"}, {"hosts", {host_id}}, {"capabilities", {"exec"}}});
    error = agent.error;
  }
};

// Built on first use, which is in a benchmark body before time_rounds starts, so starting the
// daemon is not part of a round.
Setup& setup() {
  static Setup s;
  return s;
}

// One tools/call of tarno_call on a fresh connection; the tool result's
// structured content, or null.
json tarno_call(const std::string& action, const json& arguments) {
  return setup().agent.tarno_call(action, arguments);
}

// In seconds, indexed by Path; 0 means that side has no result.
double medians[2] = {0, 0};
enum Path { tarnod, openssh };

void measure(benchmark::State& state, Path path, bool (*once)(), void (*after)() = nullptr) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  if (!tarno::bench::time_rounds(state, kRounds, medians[path], once, [&] {
        if (after) after();
      }))
    state.SkipWithError("a round failed");
}

// Carries the id from agent_round to release_round. Each round overwrites it, so the release has
// to come before the next start.
std::string last_execution;

// Polls without a pause, so the round lasts as many exec.get round trips as the command needs. An
// ended command without an exit_code reads as -1 and fails the round.
bool agent_round() {
  const json started = tarno_call("exec.start", {{"target", setup().host_id}, {"command", "true"}, {"cwd", "/"}});
  if (!started.is_object() || !started.contains("execution_id")) return false;
  last_execution = started["execution_id"];
  for (;;) {
    const json now = tarno_call("exec.get", {{"id", last_execution}});
    if (!now.is_object()) return false;
    const std::string state = now.value("state", "");
    if (state == "exited") return now.value("exit_code", -1) == 0;
    // A cancel that was requested has not ended the command yet, so polling goes on; a state not
    // named here fails the round.
    if (state != "running" && state != "cancel_requested") return false;
  }
}

void release_round() { tarno_call("exec.release", {{"id", last_execution}}); }

std::string master_socket() { return (setup().dir / "master.sock").string(); }

std::vector<std::string> ssh_options() { return setup().openssh_options(); }
int run(std::vector<std::string> argv) { return setup().run(std::move(argv)); }

void BM_AgentExecThroughMcp(benchmark::State& state) { measure(state, tarnod, &agent_round, &release_round); }

void BM_OpenSshMaster(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  // With -f, ssh goes to the background only after it has authenticated, so a zero status means
  // the master is ready for the rounds.
  std::vector<std::string> start = {"/usr/bin/ssh", "-M", "-S", master_socket(), "-fN"};
  for (const auto& o : ssh_options()) start.push_back(o);
  start.push_back("root@127.0.0.1");
  if (run(start) != 0) return state.SkipWithError("cannot start the OpenSSH master");
  // It captures nothing, so that it converts to the plain function pointer measure takes; that is
  // why it goes through the free helpers and not s.
  measure(state, openssh, [] {
    std::vector<std::string> argv = {"/usr/bin/ssh", "-S", master_socket()};
    for (const auto& o : ssh_options()) argv.push_back(o);
    argv.insert(argv.end(), {"root@127.0.0.1", "true"});
    // ssh passes on the exit status of the remote command, so 0 covers both the connection and
    // `true` itself.
    return run(argv) == 0;
  });
  // The master runs in the background and would outlive the benchmark. This is reached after a
  // failed round too, since measure reports through state and returns.
  run({"/usr/bin/ssh", "-S", master_socket(), "-O", "exit", "root@127.0.0.1"});
}

BENCHMARK(BM_OpenSshMaster)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<1>)->UseManualTime();
BENCHMARK(BM_AgentExecThroughMcp)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<1>)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A side that was filtered out or gave no median leaves 0, and the ratio would then mean nothing
  // or divide by zero.
  if (medians[tarnod] > 0 && medians[openssh] > 0)
    std::printf(
        "agent exec of true: tarno_call exec.start + exec.get polls %.1f ms, ssh -S master true %.1f ms (medians of "
        "%d); tarnod / ssh %.2f\n",
        medians[tarnod] * 1e3, medians[openssh] * 1e3, kRounds, medians[tarnod] / medians[openssh]);
  return 0;
}
