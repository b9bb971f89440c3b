// An agent's first look at a remote log: tarno_call logs.open of a saved
// source on a loopback sshd and logs.read until its first compact page of
// 20 lines, then logs.close, each an MCP request over loopback HTTP to the
// real tarnod, beside `ssh -S <master> host tail -n 20` of the same file
// over one OpenSSH master to the same sshd, in the same run. Prints the
// median of 30 rounds of each and tarnod / ssh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "mcp_agent_bench.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kRounds = 30;
constexpr int kLines = 20000;

struct Setup : tarno::bench::McpAgentOnHost {
  std::string file, source;

  Setup() : McpAgentOnHost(json::array({"logs.read", "sftp.read"})) {
    if (!error.empty()) return;
    file = (dir / "app.log").string();
    std::ofstream out(file, std::ios::trunc);
    for (int i = 0; i < kLines; ++i) out << "2026-12-28T06:00:00Z INFO worker " << i << " handled a request\n";
    out.close();
    const json added = tarno_call("logs.source.add", {{"target", host_id}, {"path", file}, {"name", "app"}});
    if (!added.is_object() || !added.contains("id")) {
      error = "logs.source.add through MCP failed";
      return;
    }
    source = added["id"];
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double medians[2] = {0, 0};
enum Path { tarnod, openssh };

void measure(benchmark::State& state, Path path, bool (*once)()) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    std::vector<double> times;
    double total = 0;
    for (int i = 0; i < kRounds; ++i) {
      const auto began = Clock::now();
      if (!once()) return state.SkipWithError("a round failed");
      times.push_back(std::chrono::duration<double>(Clock::now() - began).count());
      total += times.back();
    }
    state.SetIterationTime(total);
    std::sort(times.begin(), times.end());
    medians[path] = times[times.size() / 2];
  }
  state.counters["median_ms"] = medians[path] * 1e3;
}

// Open, then long-poll until the reader has the file's tail, then read the
// page; the session is closed so that the next round opens afresh.
bool agent_round() {
  const auto& s = setup();
  const json opened = s.tarno_call("logs.open", {{"source_id", s.source}});
  if (!opened.is_object() || !opened.contains("id")) return false;
  const std::string id = opened["id"];
  bool ok = false;
  json page = s.tarno_call("logs.read", {{"id", id}, {"limit", 20}});
  for (int pass = 0; pass < 50 && page.is_object(); ++pass) {
    if (page["rows"].size() == 20) {
      ok = true;
      break;
    }
    page = s.tarno_call("logs.read", {{"id", id},
                                      {"limit", 20},
                                      {"after", page.value("latest", 0)},
                                      {"generation", page["generation"]},
                                      {"revision", page["revision"]},
                                      {"wait_ms", 2000}});
    if (page.is_object() && page["rows"].empty()) page = s.tarno_call("logs.read", {{"id", id}, {"limit", 20}});
  }
  (void)s.tarno_call("logs.close", {{"id", id}});
  return ok;
}

std::string master_socket() { return (setup().dir / "master.sock").string(); }

void BM_AgentLogFirstPageThroughMcp(benchmark::State& state) { measure(state, tarnod, &agent_round); }

void BM_OpenSshTail(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<std::string> start = {"/usr/bin/ssh", "-M", "-S", master_socket(), "-fN"};
  for (const auto& o : s.openssh_options()) start.push_back(o);
  start.push_back("root@127.0.0.1");
  if (s.run(start) != 0) return state.SkipWithError("cannot start the OpenSSH master");
  measure(state, openssh, [] {
    const auto& s = setup();
    std::vector<std::string> argv = {"/bin/sh", "-c", ""};
    std::string command = "/usr/bin/ssh -S '" + master_socket() + "'";
    for (const auto& o : s.openssh_options()) command += " '" + o + "'";
    command += " root@127.0.0.1 tail -n 20 '" + s.file + "' > /dev/null";
    argv[2] = command;
    return s.run(argv) == 0;
  });
  s.run({"/usr/bin/ssh", "-S", master_socket(), "-O", "exit", "root@127.0.0.1"});
}

BENCHMARK(BM_OpenSshTail)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_AgentLogFirstPageThroughMcp)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (medians[tarnod] > 0 && medians[openssh] > 0)
    std::printf(
        "first 20-line page of a %d-line remote log: logs.open + logs.read + logs.close %.1f ms, ssh -S master "
        "tail -n 20 %.1f ms (medians of %d); tarnod / ssh %.2f\n",
        kLines, medians[tarnod] * 1e3, medians[openssh] * 1e3, kRounds, medians[tarnod] / medians[openssh]);
  return 0;
}
