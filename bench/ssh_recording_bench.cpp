// The cost of recording an SSH terminal: `cat` of a 256 MiB file in a
// terminal of tarnod on a loopback OpenSSH server, drained through
// stream.attach, with the `recording` setting off and on in turns, in the
// same daemon and the same run. Prints the best rate of each and on/off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tarnod_bench_support.hpp"
#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarno/text/base64.hpp"
#include "flags.hpp"

namespace {

using tarno::bench::cat_file;
using tarno::bench::kCatBytes;
using tarno::bench::tarnod;

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kEnd = "BENCH-END";

// One sshd and one tarnod with a trusted saved host on it, for both runs.
using Setup = tarno::bench::TarnodWithHost;

Setup& setup() {
  static Setup s;
  return s;
}

double best[2] = {0, 0};

// One cat in a new terminal; its rate in MB/s, or an error.
std::optional<double> cat_once(Setup& s, std::string& error) {
  const json opened = s.call("terminal.open", {{"target", s.host_id}});
  if (!opened.contains("result")) {
    error = "terminal.open: " + opened.dump();
    return std::nullopt;
  }
  const std::string id = s.daemon->focused_session();
  auto stream = s.daemon->connect();
  if (!stream || !stream->send_request(1, "stream.attach", {{"id", id}}, &s.daemon->admin_token())) {
    error = "cannot attach";
    return std::nullopt;
  }
  auto type = [&](const std::string& text) {
    return s.call("terminal.input", {{"id", id}, {"data", tarno::text::base64::encode(text)}}).contains("result");
  };
  std::string tail;
  auto drain = [&](std::string_view until) {
    while (tail.find(until) == std::string::npos) {
      auto frame = stream->read_frame(std::chrono::milliseconds(60000));
      if (!frame || frame->kind == 3 || frame->kind == 4) return false;
      if (frame->kind != 1) continue;
      tail += frame->payload;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    tail.clear();
    return true;
  };
  if (!type("stty -echo; echo RE''ADY\n") || !drain("READY")) {
    error = "the shell did not start";
    return std::nullopt;
  }
  const auto began = Clock::now();
  if (!type("cat " + cat_file().string() + "; echo BENCH''-END\n") || !drain(kEnd)) {
    error = "the stream ended early";
    return std::nullopt;
  }
  const double rate =
      static_cast<double>(kCatBytes) / 1e6 / std::chrono::duration<double>(Clock::now() - began).count();
  s.call("terminal.close", {{"id", id}});
  return rate;
}

void BM_SshTerminalCat(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const bool recording = state.range(0) != 0;
  s.call("settings.update", {{"recording", recording}});
  cat_file();
  for (auto _ : state) {
    std::string error;
    auto rate = cat_once(s, error);
    if (!rate) return state.SkipWithError(error.c_str());
    state.SetIterationTime(static_cast<double>(kCatBytes) / 1e6 / *rate);
    best[recording] = std::max(best[recording], *rate);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kCatBytes));
}

// Off and on in turns, so that drift of the machine falls on both.
BENCHMARK(BM_SshTerminalCat)
    ->ArgName("recording")
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Apply(tarno::bench::iterations<2>)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (best[0] > 0 && best[1] > 0)
    std::printf(
        "cat of 256 MiB over SSH, drained by stream.attach: recording off %.1f MB/s, on %.1f MB/s; on/off %.2f\n",
        best[0], best[1], best[1] / best[0]);
  return 0;
}
