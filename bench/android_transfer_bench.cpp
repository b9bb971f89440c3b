// 256 MiB from an Android device to this machine through tarnod's
// transfers.start (pulled into a local copy, then published), beside
// Debian's `adb pull` of the same file through the same adb server and fake
// device, in one run, and the same size written and synced to the local
// disk alone, and the device's reply through the same adb server read and
// dropped: the link's own limit, which may be below the disk's. The removal
// of the last run's file is not timed: it is no part of a transfer, and a
// file synced to disk takes longer to remove than one still in the page
// cache. Beside them, the same transfer of a 1 MiB file: what a transfer
// costs besides its bytes (the device's answers to each look at the file,
// the cleanup record, the syncs of the attributes and of the directory, the
// publish), so that the 256 MiB run less that cost can be set against the
// disk alone. Each large pull also reports how much of its time the adb
// server's threads, and the fake device's link thread, were on a processor:
// a link bound by one of them at its limit is not ours.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "flags.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/fake_adb_device.hpp"
#include "android_bench_support.hpp"
#include "durable_write.hpp"
#include "link_busy.hpp"
#include "sync_drain.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarnod_bench_support.hpp"
#include "time_ratio_reporter.hpp"

namespace {

using json = nlohmann::json;
constexpr std::size_t kBytes = 256u << 20;

std::unique_ptr<tarno::testing::TempDir> dir;
std::shared_ptr<tarno::testing::FakeSyncConfig> config;
std::unique_ptr<tarno::testing::FakeAdbDevice> fake;
std::unique_ptr<tarno::testing::AdbServerProcess> server;
std::optional<tarno::testing::Daemon> tarnod;
std::string serial, target;
std::uint64_t transport_id = 0;
std::filesystem::path device_file, small_file, local;
constexpr std::size_t kSmallBytes = 1u << 20;

json result(std::string_view method, const json& params) {
  auto got = tarnod->call(method, params, std::chrono::seconds(60));
  if (!got || !got->contains("result")) return json();
  return (*got)["result"];
}

// transfers.start of `source` (`size` bytes) to the local directory,
// waited on until it has completed.
void pull_with_tarnod(benchmark::State& state, const std::filesystem::path& source, std::size_t size) {
  tarno::bench::LinkBusyWatch watch("transfers.start", server->pid());
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(local / "pulled");
    state.ResumeTiming();
    const json started = result("transfers.start", {{"target", target},
                                                    {"source", source.string()},
                                                    {"destination", (local / "pulled").string()},
                                                    {"direction", "download"}});
    const std::string id = started.value("id", "");
    std::string state_name;
    while (!id.empty()) {
      state_name = result("transfers.get", {{"id", id}}).value("state", "");
      if (state_name != "running" && state_name != "queued" && state_name != "") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (state_name != "completed" || std::filesystem::file_size(local / "pulled") != size) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  if (size == kBytes) watch.finish(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_TarnodPull(benchmark::State& state) { pull_with_tarnod(state, device_file, kBytes); }
void BM_TarnodPullSmall(benchmark::State& state) { pull_with_tarnod(state, small_file, kSmallBytes); }

void BM_AdbPull(benchmark::State& state) {
  const std::string command = "HOME='" + server->home().string() + "' adb -P " + std::to_string(server->port()) +
                              " -s " + serial + " pull '" + device_file.string() + "' '" +
                              (local / "adb-pulled").string() + "' > /dev/null";
  tarno::bench::LinkBusyWatch watch("adb pull", server->pid());
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(local / "adb-pulled");
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("adb failed");
      return;
    }
  }
  watch.finish(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// The file's bytes written to the local directory and synced, as a pull lands them.
void BM_DiskWrite(benchmark::State& state) {
  const auto path = local / "written";
  std::string block(1 << 20, '\0');
  std::uint32_t x = 7;
  for (auto& c : block) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
    const bool ok = tarno::bench::write_durably(path, block, kBytes / block.size());
    if (!ok) {
      state.SkipWithError("write failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// The file pulled from the device through the adb server, its bytes dropped.
void BM_DeviceLink(benchmark::State& state) {
  tarno::kernel::Runtime runtime(tarno::kernel::Runtime::Options{.workers = 2});
  auto once = []() -> boost::asio::awaitable<bool> {
    auto client = co_await tarno::bench::adb_client(server->port(), serial, transport_id);
    if (!client) co_return false;
    co_return co_await tarno::bench::drain_pull(*client, device_file.string(), keldaron::sync::SyncCompression::None);
  };
  tarno::bench::LinkBusyWatch watch("the drain", server->pid());
  for (auto _ : state) {
    if (!runtime.run_until(once())) {
      state.SkipWithError("drain failed");
      return;
    }
  }
  watch.finish(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_TarnodPull)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);
BENCHMARK(BM_TarnodPullSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<5>);
BENCHMARK(BM_AdbPull)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);
BENCHMARK(BM_DiskWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);
BENCHMARK(BM_DeviceLink)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);

int fail(const char* why) {
  std::fprintf(stderr, "android_transfer_bench: %s\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  dir = std::make_unique<tarno::testing::TempDir>();
  const auto root = std::filesystem::canonical(dir->path()) / "device";
  local = dir->path() / "local";
  std::filesystem::create_directories(root / "sdcard");
  std::filesystem::create_directories(local);
  device_file = root / "sdcard" / "big.bin";
  small_file = root / "sdcard" / "small.bin";
  for (const auto& [path, size] : {std::pair{device_file, kBytes}, std::pair{small_file, kSmallBytes}}) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint32_t x = 7;
    for (std::size_t done = 0; done < size; done += block.size()) {
      for (auto& c : block) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  config = std::make_shared<tarno::testing::FakeSyncConfig>();
  config->root = root;
  config->absolute_paths = true;
  tarno::testing::FakeAdbDevice::Options options;
  options.banner =
      "device::ro.product.name=fake;ro.product.model=Listed_BENCH;ro.product.device=fake;features=shell_v2,cmd,"
      "stat_v2,ls_v2,sendrecv_v2,delayed_ack";
  options.shell_prelude =
      "getprop() { case \"$1\" in ro.serialno) echo BENCH;; ro.product.model) echo Bench;; "
      "ro.build.version.release) echo 14;; esac; }; ";
  options.sync = config;
  fake = tarno::testing::FakeAdbDevice::start(options);
  auto started = tarno::testing::AdbServerProcess::start();
  if (!fake || !started) return fail(started ? "the fake device did not start" : started.error().c_str());
  server = std::move(*started);
  auto connected = tarno::bench::connect_device(*server, fake->port());
  if (!connected) return fail("the adb server did not take the fake device");
  serial = *connected;
  transport_id = server->transport_id(serial).value_or(0);

  auto run = tarno::testing::Daemon::start(tarno::bench::android_daemon(dir->path(), *server));
  if (!run) return fail(run.error().c_str());
  tarnod.emplace(std::move(*run));
  std::string transport;
  for (const auto& e : result("android.available", json::object()))
    if (e.value("name", "") == "Listed BENCH") transport = e.value("id", "");
  const json attached = result("android.connect_existing", {{"transport_id", transport}});
  if (!attached.value("connected", false)) return fail("tarnod did not attach the fake device");
  target = "adb:" + attached.value("id", "");

  const double mb = static_cast<double>(kBytes) / 1e6;
  tarno::bench::TimeRatioReporter reporter(
      "BM_TarnodPull", "BM_AdbPull", [mb](std::ostream& out, double ours, double reference) {
        out << "\n256 MiB device to local: transfers.start " << mb / ours << " MB/s, adb pull " << mb / reference
            << " MB/s, ratio ours/adb " << reference / ours << " (target >= 0.7)\n";
      });
  reporter.also("BM_TarnodPull", "BM_DiskWrite", [mb](std::ostream& out, double ours, double disk) {
    out << "\n256 MiB device to local: the same size written and synced to this disk alone " << mb / disk
        << " MB/s, ratio ours/that " << disk / ours << " (1.0: the transfer is as fast as the disk)\n";
  });
  reporter.also("BM_TarnodPull", "BM_DeviceLink", [mb](std::ostream& out, double ours, double link) {
    out << "\n256 MiB device to local: the device's reply through the adb server read and dropped, nothing "
        << "written, " << mb / link << " MB/s, ratio ours/that " << link / ours << "\n";
  });
  // Figures of the three runs kept for the last line.
  double large = 0, disk_alone = 0;
  reporter.also("BM_TarnodPull", "BM_DiskWrite", [&](std::ostream&, double ours, double disk) {
    large = ours;
    disk_alone = disk;
  });
  reporter.also("BM_TarnodPullSmall", "BM_DiskWrite", [&, mb](std::ostream& out, double small, double) {
    if (large <= small) return;
    out << "\nwhat a transfer costs besides its bytes (1 MiB pulled the same way): " << small * 1e3
        << " ms; 256 MiB less that " << mb / (large - small) << " MB/s, ratio to the disk alone "
        << disk_alone / (large - small) << "\n";
  });
  const int rc = tarno::bench::run_benchmarks(argc, argv, reporter);
  tarno::bench::print_link_busy();
  tarnod->stop();
  tarnod.reset();
  server.reset();
  fake.reset();
  dir.reset();
  return rc;
}
