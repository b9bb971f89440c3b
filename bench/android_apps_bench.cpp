// android.apps through the real tarnod (one control connection, the
// desktop's token) beside Debian's `adb -s SERIAL shell pm list packages -3
// --show-versioncode` into the null device, on the same adb server and the
// same fake phone listing 4,000 packages, in one run. Prints the median
// time of each and their ratio. Our client reads the answer with Boost.JSON,
// as a client in a hurry would: the figure is the daemon's, not the parser's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <boost/json.hpp>
// Boost.JSON compiled into this program alone.
#include <boost/json/src.hpp>

#include "flags.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/fake_adb_device.hpp"
#include "tarno/testing/fake_package_manager.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "android_bench_support.hpp"
#include "tarnod_bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPackages = 4000;

std::unique_ptr<tarno::testing::AdbServerProcess> server;
std::optional<tarno::testing::Daemon> daemon_process;
std::optional<tarno::testing::ControlClient> control;
std::string device_id, serial;
std::vector<double> ours, theirs;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The number of packages in an answer line, or none for anything else.
std::optional<std::size_t> listed_packages(std::string_view line) {
  // The values of one answer live in one arena, given back at once.
  static std::vector<unsigned char> arena(4 << 20);
  boost::json::monotonic_resource memory(arena.data(), arena.size());
  boost::system::error_code ec;
  const boost::json::value answer = boost::json::parse(line, ec, &memory);
  if (ec || !answer.is_object()) return std::nullopt;
  const auto* result = answer.as_object().if_contains("result");
  if (!result || !result->is_array()) return std::nullopt;
  for (const auto& entry : result->as_array()) {
    const auto* package = entry.is_object() ? entry.as_object().if_contains("package") : nullptr;
    if (!package || !package->is_string()) return std::nullopt;
  }
  return result->as_array().size();
}

void BM_TarnodAndroidApps(benchmark::State& state) {
  const nlohmann::json params = {{"id", device_id}};
  std::uint64_t id = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    auto sent = control->send_request(++id, "android.apps", params, &daemon_process->admin_token());
    auto line = sent ? control->read_line(std::chrono::seconds(20))
                     : std::expected<std::string, tarno::testing::ControlError>(std::unexpected(sent.error()));
    const auto count = line ? listed_packages(*line) : std::nullopt;
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    if (count != kPackages) {
      state.SkipWithError("android.apps failed");
      return;
    }
    ours.push_back(took);
  }
}
BENCHMARK(BM_TarnodAndroidApps)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<30>);

void BM_AdbShellPmList(benchmark::State& state) {
  std::string command = "HOME='" + server->home().string() + "' adb -P " + std::to_string(server->port());
  command += " -s " + serial + " shell pm list packages -3 --show-versioncode > /dev/null";
  for (auto _ : state) {
    const auto began = Clock::now();
    const int status = std::system(command.c_str());
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    if (status != 0) {
      state.SkipWithError("adb shell pm list packages failed");
      return;
    }
    theirs.push_back(took);
  }
}
BENCHMARK(BM_AdbShellPmList)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<30>);

}  // namespace

int main(int argc, char** argv) {
  auto tools = tarno::testing::FakePackageManager::create();
  std::string listing;
  for (std::size_t i = 0; i < kPackages; ++i)
    listing += "package:com.example.app" + std::to_string(i) + " versionCode:" + std::to_string(1000 + i) + "\n";
  tools->set_packages(false, listing);
  tarno::testing::FakeAdbDevice::Options o;
  o.shell_environment = tools->environment();
  o.shell_prelude =
      "getprop() { case \"$1\" in ro.serialno) echo 'BENCH1';; ro.product.model) echo 'Bench';; "
      "ro.build.version.release) echo '14';; esac; }; ";
  auto phone = tarno::testing::FakeAdbDevice::start(o);
  auto started = tarno::testing::AdbServerProcess::start();
  if (!phone || !started) {
    std::fprintf(stderr, "android_apps_bench: %s\n",
                 started ? "the fake device did not start" : started.error().c_str());
    return 1;
  }
  server = std::move(*started);
  auto connected = tarno::bench::connect_device(*server, phone->port());
  if (!connected) {
    std::fprintf(stderr, "android_apps_bench: the adb server did not take the fake device\n");
    return 1;
  }
  serial = *connected;
  tarno::testing::TempDir dir;
  auto daemon = tarno::testing::Daemon::start(tarno::bench::android_daemon(dir.path(), *server));
  if (!daemon) {
    std::fprintf(stderr, "android_apps_bench: %s\n", daemon.error().c_str());
    return 1;
  }
  daemon_process.emplace(std::move(*daemon));
  auto available = daemon_process->call("android.available", nlohmann::json::object());
  if (!available || !(*available)["result"].is_array() || (*available)["result"].empty()) return 1;
  auto attached = daemon_process->call("android.connect_existing", {{"transport_id", (*available)["result"][0]["id"]}});
  if (!attached || !(*attached)["result"].is_object()) {
    std::fprintf(stderr, "android_apps_bench: attach failed\n");
    return 1;
  }
  device_id = (*attached)["result"].value("id", "");
  auto client = daemon_process->connect();
  if (!client) return 1;
  control.emplace(std::move(*client));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double a = median(ours), b = median(theirs);
  std::printf(
      "median android.apps (%zu packages) through tarnod: %.2f ms; adb shell pm list packages: %.2f ms; "
      "ratio %.3fx\n",
      kPackages, a * 1e3, b * 1e3, b > 0 ? a / b : 0.0);
  control.reset();
  daemon_process->stop();
  daemon_process.reset();
  server.reset();
  return 0;
}
