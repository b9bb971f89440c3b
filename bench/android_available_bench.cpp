// android.available through the real tarnod (one control connection, the
// desktop's token) beside Debian's `adb -P PORT devices -l`, on the same
// adb server with two fake devices, in one run. Prints the median time of
// each and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/fake_adb_device.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarnod_bench_support.hpp"
#include "flags.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// These globals are set by main before the benchmarks run, because a registered benchmark function
// receives just its state. Both loops dereference them unchecked, so main must return early on a
// setup failure rather than reach RunSpecifiedBenchmarks.
std::unique_ptr<tarno::testing::AdbServerProcess> server;
std::optional<tarno::testing::Daemon> daemon_process;
std::optional<tarno::testing::ControlClient> control;
std::vector<double> ours, theirs;

// Works on a copy, so the samples keep their order. For an even count it takes the upper of the
// two middle values: 200 samples give index 100, the 101st smallest. With no samples it gives 0,
// which main's ratio guards against.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_TarnodAndroidAvailable(benchmark::State& state) {
  for (auto _ : state) {
    const auto began = Clock::now();
    auto got = control->call("android.available", nlohmann::json::object(), daemon_process->admin_token(),
                             std::chrono::seconds(10));
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    // Two results are expected because main connects two fake devices. The check comes after the
    // clock is read, so it is not timed, and a failed call leaves no sample.
    if (!got || !got->contains("result") || (*got)["result"].size() != 2) {
      state.SkipWithError("android.available failed");
      return;
    }
    ours.push_back(took);
  }
}
BENCHMARK(BM_TarnodAndroidAvailable)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Apply(tarno::bench::iterations<200>);

void BM_AdbDevicesL(benchmark::State& state) {
  // Built once outside the loop. The timed part still starts a shell and an adb process in every
  // iteration, while the tarnod side reuses its open connection.
  const std::string command =
      "HOME='" + server->home().string() + "' adb -P " + std::to_string(server->port()) + " devices -l > /dev/null";
  for (auto _ : state) {
    const auto began = Clock::now();
    const int status = std::system(command.c_str());
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    if (status != 0) {
      state.SkipWithError("adb devices -l failed");
      return;
    }
    theirs.push_back(took);
  }
}
BENCHMARK(BM_AdbDevicesL)->Unit(benchmark::kMicrosecond)->UseRealTime()->Apply(tarno::bench::iterations<200>);

}  // namespace

int main(int argc, char** argv) {
  auto first = tarno::testing::FakeAdbDevice::start({});
  auto second = tarno::testing::FakeAdbDevice::start({});
  auto started = tarno::testing::AdbServerProcess::start();
  if (!first || !second || !started) {
    std::fprintf(stderr, "android_available_bench: %s\n",
                 started ? "a fake device did not start" : started.error().c_str());
    return 1;
  }
  server = std::move(*started);
  // Both devices must be listed by the server before tarnod is measured, or the size check in the
  // benchmark would fail.
  for (const auto* fake : {first.get(), second.get()}) {
    const std::string serial = "127.0.0.1:" + std::to_string(fake->port());
    if (!server->request("host:connect:" + serial) || !server->wait_device(serial)) {
      std::fprintf(stderr, "android_available_bench: the adb server did not take a fake device\n");
      return 1;
    }
  }
  tarno::testing::TempDir dir;
  tarno::testing::DaemonOptions options{
      tarno::bench::tarnod(), dir / "data", dir.path(), {{"ANDROID_ADB_SERVER_PORT", std::to_string(server->port())}}};
  auto daemon = tarno::testing::Daemon::start(options);
  if (!daemon) {
    std::fprintf(stderr, "android_available_bench: %s\n", daemon.error().c_str());
    return 1;
  }
  daemon_process.emplace(std::move(*daemon));
  auto client = daemon_process->connect();
  if (!client) return 1;
  control.emplace(std::move(*client));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Samples are in seconds, hence the 1e6 for microseconds. A ratio below 1 means tarnod was
  // faster: 300 us against 6000 us prints 0.050x.
  const double a = median(ours), b = median(theirs);
  std::printf("median android.available through tarnod: %.1f us; adb devices -l: %.1f us; ratio %.3fx\n", a * 1e6,
              b * 1e6, b > 0 ? a / b : 0.0);
  // Taken down in reverse order of setup: the client before the daemon it talks to, and the daemon
  // before the adb server it uses.
  control.reset();
  daemon_process->stop();
  daemon_process.reset();
  server.reset();
  return 0;
}
