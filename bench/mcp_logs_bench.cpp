// An agent's first look at a remote log: tarno_call logs.open of a saved
// source on a loopback sshd and logs.read until its first compact page of
// 20 lines, then logs.close, each an MCP request over loopback HTTP to the
// real tarnod, beside `ssh -S <master> host tail -n 20` of the same file
// over one OpenSSH master to the same sshd, in the same run, for a log of
// 2,000 and one of 20,000 lines (the reader takes in the last MiB of a file
// when it opens, tail only its end). Prints the median of 30 rounds of each
// and tarnod / ssh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "flags.hpp"
#include "rounds.hpp"
#include "mcp_bench_support.hpp"
#include "tarnod_bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kRounds = 30;
constexpr int kSizes[] = {2000, 20000};

struct Setup : tarno::bench::TarnodWithHost {
  tarno::bench::McpClient mcp;
  std::string files[2], sources[2];

  Setup() {
    if (!error.empty()) return;
    call("settings.update", {{"mcp_enabled", true}});
    const json grant =
        call("grants.save",
             {{"grant",
               {{"id", ""}, {"name", "bench"}, {"hosts", {host_id}}, {"capabilities", {"logs.read", "sftp.read"}}}}});
    mcp.token = grant.contains("result") ? grant["result"].value("token", "") : "";
    mcp.port = tarno::bench::mcp_port(*daemon);
    if (mcp.token.empty() || mcp.port == 0) {
      error = "setting up MCP failed";
      return;
    }
    for (int n = 0; n < 2; ++n) {
      files[n] = (dir / ("app-" + std::to_string(kSizes[n]) + ".log")).string();
      std::ofstream out(files[n], std::ios::trunc);
      for (int i = 0; i < kSizes[n]; ++i) out << "2026-12-28T06:00:00Z INFO worker " << i << " handled a request\n";
      out.close();
      const json added = mcp.call("logs.source.add", {{"target", host_id}, {"path", files[n]}, {"name", "app"}});
      if (!added.is_object() || !added.contains("id")) {
        error = "logs.source.add through MCP failed";
        return;
      }
      sources[n] = added["id"];
    }
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double medians[2][2] = {};
enum Path { tarnod, openssh };

void measure(benchmark::State& state, Path path, bool (*once)(int), int size) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  if (!tarno::bench::time_rounds(state, kRounds, medians[path][size], [&] { return once(size); }))
    state.SkipWithError("a round failed");
}

// Open, then long-poll until the reader has the file's tail, then read the
// page; the session is closed so that the next round opens afresh.
bool agent_round(int size) {
  const auto& s = setup();
  const json opened = s.mcp.call("logs.open", {{"source_id", s.sources[size]}});
  if (!opened.is_object() || !opened.contains("id")) return false;
  const std::string id = opened["id"];
  bool ok = false;
  json page = s.mcp.call("logs.read", {{"id", id}, {"limit", 20}});
  for (int pass = 0; pass < 50 && page.is_object(); ++pass) {
    if (page["rows"].size() == 20) {
      ok = true;
      break;
    }
    page = s.mcp.call("logs.read", {{"id", id},
                                    {"limit", 20},
                                    {"after", page.value("latest", 0)},
                                    {"generation", page["generation"]},
                                    {"revision", page["revision"]},
                                    {"wait_ms", 2000}});
    if (page.is_object() && page["rows"].empty()) page = s.mcp.call("logs.read", {{"id", id}, {"limit", 20}});
  }
  (void)s.mcp.call("logs.close", {{"id", id}});
  return ok;
}

std::string master_socket() { return (setup().dir / "master.sock").string(); }

void BM_AgentLogFirstPageThroughMcp(benchmark::State& state) {
  measure(state, tarnod, &agent_round, static_cast<int>(state.range(0)));
}

void BM_OpenSshTail(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<std::string> start = {"/usr/bin/ssh", "-M", "-S", master_socket(), "-fN"};
  for (const auto& o : s.openssh_options()) start.push_back(o);
  start.push_back("root@127.0.0.1");
  if (s.run(start) != 0) return state.SkipWithError("cannot start the OpenSSH master");
  measure(
      state, openssh,
      [](int size) {
        const auto& s = setup();
        std::vector<std::string> argv = {"/bin/sh", "-c", ""};
        std::string command = "/usr/bin/ssh -S '" + master_socket() + "'";
        for (const auto& o : s.openssh_options()) command += " '" + o + "'";
        command += " root@127.0.0.1 tail -n 20 '" + s.files[size] + "' > /dev/null";
        argv[2] = command;
        return s.run(argv) == 0;
      },
      static_cast<int>(state.range(0)));
  s.run({"/usr/bin/ssh", "-S", master_socket(), "-O", "exit", "root@127.0.0.1"});
}

// The argument picks the file: 0 for 2,000 lines, 1 for 20,000.
BENCHMARK(BM_OpenSshTail)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Apply(tarno::bench::iterations<1>)
    ->UseManualTime();
BENCHMARK(BM_AgentLogFirstPageThroughMcp)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Apply(tarno::bench::iterations<1>)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int n = 0; n < 2; ++n)
    if (medians[tarnod][n] > 0 && medians[openssh][n] > 0)
      std::printf(
          "first 20-line page of a %d-line remote log: logs.open + logs.read + logs.close %.1f ms, ssh -S master "
          "tail -n 20 %.1f ms (medians of %d); tarnod / ssh %.2f\n",
          kSizes[n], medians[tarnod][n] * 1e3, medians[openssh][n] * 1e3, kRounds,
          medians[tarnod][n] / medians[openssh][n]);
  return 0;
}
