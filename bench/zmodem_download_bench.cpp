// ZMODEM through the real daemon: `sz` of a 64 MiB file in an SSH terminal
// of tarnod (loopback sshd), received by the daemon's lrz into its download
// directory, beside `sz` piped straight into `rz` through socat, in the
// same run. The daemon is the tarnod built beside this program (or
// $TARNOD); needs root for sshd, and lrzsz and socat.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "tarno/text/base64.hpp"
#include "tarnod_bench_support.hpp"
#include "flags.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::size_t kFileBytes = 64u << 20;

double best_daemon = 0;
double best_socat = 0;

double mb_per_second(Clock::duration took) {
  return static_cast<double>(kFileBytes) / 1e6 / std::chrono::duration<double>(took).count();
}

// Random bytes, so that nothing along the way can compress them away;
// made once and kept for later runs.
const fs::path& payload() {
  static const fs::path path = [] {
    auto p = fs::temp_directory_path() / "tarno-bench-zmodem-64.bin";
    std::error_code ec;
    if (fs::file_size(p, ec) == kFileBytes) return p;
    std::mt19937_64 random(7);
    std::string bytes(kFileBytes, '\0');
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }();
  return path;
}

// Whether `dir` holds a regular file of the payload's size (published, so
// complete), taking it away again for the next run.
bool take_published(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec) || entry.file_size(ec) != kFileBytes) continue;
    fs::remove(entry.path(), ec);
    return true;
  }
  return false;
}

void BM_SzThroughSshTerminal(benchmark::State& state) {
  tarno::bench::TarnodWithHost set_up;
  if (!set_up.error.empty()) {
    state.SkipWithError(set_up.error.c_str());
    return;
  }
  const fs::path downloads = set_up.dir / "downloads";
  fs::create_directories(downloads);
  set_up.call("settings.update", {{"download_directory", downloads.string()}});
  const json opened = set_up.call("terminal.open", {{"target", set_up.host_id}});
  if (!opened.contains("result")) {
    state.SkipWithError("cannot open an SSH terminal");
    return;
  }
  const std::string id = set_up.daemon->focused_session();
  const std::string line = "sz " + payload().string() + "\n";
  for (auto _ : state) {
    const auto start = Clock::now();
    const json typed = set_up.call("terminal.input", {{"id", id}, {"data", tarno::text::base64::encode(line)}});
    if (!typed.contains("result")) {
      state.SkipWithError("cannot type");
      return;
    }
    while (!take_published(downloads)) {
      if (Clock::now() - start > std::chrono::minutes(2)) {
        state.SkipWithError("the file did not arrive");
        return;
      }
      ::usleep(2'000);
    }
    const auto took = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    best_daemon = std::max(best_daemon, mb_per_second(took));
    // The terminal is the shell's again before the next run types.
    const auto idle_since = Clock::now();
    while (set_up.call("terminal.input", {{"id", id}, {"data", tarno::text::base64::encode("\n")}}).contains("error") &&
           Clock::now() - idle_since < std::chrono::seconds(10))
      ::usleep(5'000);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
}

void BM_SzIntoRzThroughSocat(benchmark::State& state) {
  tarno::testing::TempDir dir;
  const fs::path into = dir / "into";
  fs::create_directories(into);
  const std::string command = "cd " + into.string() + " && exec socat EXEC:'sz -b -e " + payload().string() +
                              "',pty,raw,echo=0 EXEC:'rz -b -e -R -E -u'";
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto run = tarno::testing::run_program({"/bin/sh", dir.path(), dir.path(), {}}, {"-c", command},
                                                 tarno::testing::Millis(120'000));
    const auto took = Clock::now() - start;
    if (run.status != 0 || !take_published(into)) {
      state.SkipWithError("socat, sz or rz failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    best_socat = std::max(best_socat, mb_per_second(took));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
}

}  // namespace

BENCHMARK(BM_SzIntoRzThroughSocat)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<3>)->UseManualTime();
BENCHMARK(BM_SzThroughSshTerminal)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<3>)->UseManualTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (best_daemon > 0 && best_socat > 0)
    std::printf(
        "sz of 64 MiB, best of each: SSH terminal of tarnod %.0f MB/s, sz | rz through socat %.0f MB/s: %.0f%%\n",
        best_daemon, best_socat, 100.0 * best_daemon / best_socat);
  return 0;
}
