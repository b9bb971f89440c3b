// A log of an SSH host opened through the real tarnod: logs.open of a
// source on a 1 GiB file on the loopback sshd, then logs.read until its
// last 200 lines have arrived, then logs.close; beside it, in the same run,
// `ssh -S <master> host tail -n 200 <file>` over one OpenSSH master to the
// same sshd. 30 rounds of each; prints the medians and tarnod / ssh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnod_bench_support.hpp"
#include "flags.hpp"
#include "rounds.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

// Times how long the end of a very large log takes to arrive through the daemon, and through a
// plain ssh command over a connection already open. Both benchmarks share one Setup, which writes
// the file and saves it as a source on first use; a non-empty error there makes either of them
// skip. measure hands a round to time_rounds and keeps the median under its Path index, and main
// compares the two medians once the benchmarks have ended.
constexpr int kRounds = 30;
constexpr std::uint64_t kFileBytes = 1ull << 30;
constexpr int kLines = 200;

// Lines of 100 bytes numbered from 0; "line <number>" of the last one.
std::string write_log(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block;
  std::uint64_t written = 0, number = 0;
  std::string last;
  char line[128];
  while (written < kFileBytes) {
    block.clear();
    // The unwritten block counts towards the limit too, so the file stops at the first whole line
    // that reaches it. A line is 97 bytes, so 11,069,504 lines make 1,073,741,888 bytes, 64 over
    // the limit.
    for (int i = 0; i < 10'000 && written + block.size() < kFileBytes; ++i) {
      const int n = std::snprintf(line, sizeof line, "2026-12-28T06:00:00Z INFO line %012llu %s\n",
                                  static_cast<unsigned long long>(number++), std::string(52, 'x').c_str());
      block.append(line, static_cast<std::size_t>(n));
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    written += block.size();
  }
  return "line " +
         std::string(std::snprintf(line, sizeof line, "%012llu", static_cast<unsigned long long>(number - 1)) > 0 ? line
                                                                                                                  : "");
}

struct Setup : tarno::bench::TarnodWithHost {
  fs::path log;
  std::string last_line;
  std::string source_id;
  std::string failure;  // what the last failed round saw
  json seen;

  Setup() {
    // The base class may already have failed; stopping here avoids writing a gigabyte for nothing.
    if (!error.empty()) return;
    log = dir / "big.log";
    last_line = write_log(log);
    const json saved =
        call("logs.source.save", {{"source", {{"target", host_id}, {"path", log.string()}, {"name", "big"}}}});
    // A reply without a result leaves the id empty, which the next line turns into an error
    // carrying the whole reply.
    source_id = saved.contains("result") ? saved["result"].value("id", "") : "";
    if (source_id.empty()) error = "cannot save the log source: " + saved.dump();
  }
  ~Setup() {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    // After an early return in the constructor log is an empty path and there is nothing to
    // remove.
    std::error_code ec;
    fs::remove(log, ec);
  }

  // One open, the reads until the last line, the close.
  bool round() {
    const json opened = call("logs.open", {{"source_id", source_id}});
    if (!opened.contains("result")) {
      failure = opened.dump();
      return false;
    }
    const std::string id = opened["result"].value("id", "");
    // The reading position: all three start at 0, go out with a read and are replaced from its
    // reply. A field absent from the reply keeps its former value.
    std::uint64_t after = 0, generation = 0, revision = 0;
    int lines = 0;
    bool last = false;
    // This 200 bounds the number of reads, not lines, so a round whose last line never arrives
    // still ends.
    for (int i = 0; i < 200 && !last; ++i) {
      const json got =
          call("logs.read",
               {{"id", id}, {"after", after}, {"wait_ms", 1000}, {"generation", generation}, {"revision", revision}});
      if (!got.contains("result")) {
        failure = got.dump();
        return false;
      }
      const json& r = got["result"];
      seen = r;
      after = r.value("next", after);
      generation = r.value("generation", generation);
      revision = r.value("revision", revision);
      for (const auto& row : r.value("rows", json::array()))
        if (row.value("kind", "") == "line") {
          // lines adds up over all reads, while last is overwritten by each line row. It therefore
          // ends true only if the final line row of a read holds the last line of the file; rows
          // of other kinds change neither.
          ++lines;
          // The row's text is formatted by the source's rule; the line's
          // number stays in it.
          last = row.value("text", "").find(last_line) != std::string::npos;
        }
    }
    call("logs.close", {{"id", id}});
    if (!(last && lines >= kLines))
      failure = "read " + std::to_string(lines) + " lines; last read " + seen.dump().substr(0, 600);
    // Both conditions count: reads of 150 and 50 lines ending in the last line pass, but the last
    // line after 199 fails.
    return last && lines >= kLines;
  }
};

// Built on the first call, not at start-up, so merely listing the benchmarks writes no file. It is
// destroyed at exit, which removes the log.
Setup& setup() {
  static Setup s;
  return s;
}

double medians[2] = {0, 0};
// Unscoped on purpose of use as an index: tarnod is medians[0] and openssh is medians[1].
enum Path { tarnod, openssh };

template <class F>
void measure(benchmark::State& state, Path path, F once) {
  if (!tarno::bench::time_rounds(state, kRounds, medians[path], once))
    state.SkipWithError(("a round failed: " + setup().failure).c_str());
}

void BM_LogsOpenSsh(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  measure(state, tarnod, [&] { return s.round(); });
}

void BM_OpenSshTail(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string master = (s.dir / "master.sock").string();
  // -M with -S makes this process the master on that socket; -f with -N sends it to the background
  // after authentication with no remote command, so run() can return while the connection stays
  // up.
  std::vector<std::string> start = {"/usr/bin/ssh", "-M", "-S", master, "-fN"};
  for (const auto& o : s.openssh_options()) start.push_back(o);
  start.push_back("root@127.0.0.1");
  if (s.run(start) != 0) return state.SkipWithError("cannot start the OpenSSH master");
  // A round starts a new ssh client that goes through the master's socket, so it pays for a
  // process and a channel but not for a new key exchange.
  measure(state, openssh, [&] {
    std::vector<std::string> argv = {"/usr/bin/ssh", "-S", master};
    for (const auto& o : s.openssh_options()) argv.push_back(o);
    argv.insert(argv.end(), {"root@127.0.0.1", "tail -n 200 " + s.log.string()});
    return s.run(argv) == 0;
  });
  // The master is in the background and would outlive the benchmark unless told to exit.
  s.run({"/usr/bin/ssh", "-S", master, "-O", "exit", "root@127.0.0.1"});
}

// One iteration holds all the rounds, and manual time makes the library report what is set for it
// and not the clock around the loop.
BENCHMARK(BM_OpenSshTail)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<1>)->UseManualTime();
BENCHMARK(BM_LogsOpenSsh)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<1>)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A median stays 0 when its benchmark was filtered out or skipped, and then there is no ratio to
  // print. The medians are in seconds: 0.05 prints as 50.0 ms.
  if (medians[tarnod] > 0 && medians[openssh] > 0)
    std::printf(
        "last 200 lines of a 1 GiB log over SSH: logs.open + logs.read + logs.close %.1f ms, ssh -S master tail -n "
        "200 %.1f ms (medians of %d); tarnod / ssh %.2f\n",
        medians[tarnod] * 1e3, medians[openssh] * 1e3, kRounds, medians[tarnod] / medians[openssh]);
  return 0;
}
