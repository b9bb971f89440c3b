// The backup step of an agent's configuration.export (mcp.desktop.) with
// 10,000 saved hosts, in process: the desktop's portable export, its
// indented JSON and the create-only 0600 write of a new file, beside
// sqlite3's `.dump` of the same store into a file, in the same run. The
// medians of five repetitions and their ratio are printed at the end; the
// backup is meant to take at most twice the dump's time.
#include <stdlib.h>

#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "service/mcp/desktop.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/platform/secret_store.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/testing/sshd.hpp"
#include "flags.hpp"
#include "time_ratio_reporter.hpp"

namespace {

namespace fs = std::filesystem;
using tarno::core::service::Core;

constexpr int kHosts = 10'000;

// The directory is made on the first call, and later calls return the same path. mkdtemp
// overwrites the six X characters in place, so the pattern has to be a mutable string and is read
// back only afterwards.
fs::path bench_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "tarno-backup-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

// fixture() calls this while its own static is still being built, so the runtime is complete first
// and is destroyed after the fixture.
tarno::kernel::Runtime& runtime() {
  static tarno::kernel::Runtime r({.workers = 4});
  return r;
}

struct Fixture {
  std::shared_ptr<Core> core;
  tarno::protocol::Grant grant;
  fs::path out;
};

// Built on the first call, which both benchmarks make before their loops, so opening the core and
// filling the store are not timed. A failed open or insert aborts the process rather than
// measuring a partly filled store.
Fixture& fixture() {
  static Fixture f = [] {
    static auto secrets = std::make_shared<tarno::platform::MemorySecretStore>();
    tarno::platform::set_secret_store_for_testing(secrets);
    auto opened = Core::open(bench_dir() / "data", runtime().executor());
    if (!opened) {
      std::cerr << opened.error().report() << "\n";
      std::abort();
    }
    Fixture out{*opened, {}, bench_dir() / "out"};
    std::vector<std::pair<std::string, tarno::protocol::HostProfile>> rows;
    for (int i = 0; i < kHosts; ++i) {
      auto host = tarno::protocol::HostProfile::create(
          "host " + std::to_string(i), "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), "ops");
      // Adding i to a twelve-digit base keeps the last group of the id at twelve digits without
      // padding, so host 251 ends in 100000000251.
      host.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      // The pair initialises its first member before its second, so the id is copied out before
      // the host that holds it is moved from.
      rows.emplace_back(host.id, std::move(host));
    }
    if (!out.core->store().put_many<tarno::protocol::HostProfile>("hosts", rows)) std::abort();
    out.grant.id = "bench";
    out.grant.full_access = true;
    fs::create_directories(out.out);
    tarno::core::service::mcp_desktop::TestSeam seam;
    // canonical needs an existing path, so the directory is created above; it also resolves
    // symbolic links in the temporary path.
    seam.roots = std::vector<std::string>{fs::canonical(out.out).string()};
    tarno::core::service::mcp_desktop::set_test_seam(std::move(seam));
    return out;
  }();
  return f;
}

void BM_Backup(benchmark::State& state) {
  auto& f = fixture();
  int n = 0;
  for (auto _ : state) {
    // Each pass exports to a name that does not exist yet, as a create-only write needs. The count
    // restarts at 0 whenever the function is run again, which works because every finished file is
    // removed below.
    const fs::path file = f.out / ("backup-" + std::to_string(n++) + ".json");
    tarno::core::service::dispatch::Call call;
    call.core = f.core.get();
    call.method = "mcp.desktop.configuration.export";
    call.params = {{"path", file.string()}};
    call.caller.grant = f.grant;
    // Blocks until the export has finished, so the timed section covers all of it. The call is
    // moved in, hence a new one per pass.
    auto done = runtime().run_until(tarno::core::service::mcp_desktop::action(std::move(call)));
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      return;
    }
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
  }
}

// The time includes starting the shell and sqlite3. The core still has the store open while the
// dump reads it.
void BM_SqliteDump(benchmark::State& state) {
  auto& f = fixture();
  const std::string store = f.core->store().path().string();
  const std::string file = (f.out / "dump.sql").string();
  for (auto _ : state) {
    auto run = tarno::testing::run_command({"sh", "-c", "sqlite3 -readonly '" + store + "' .dump > '" + file + "'"});
    if (!run || run->exit_code != 0) {
      state.SkipWithError("sqlite3 .dump failed");
      return;
    }
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
  }
}

// Wall time is used for both sides because the dump runs in a child process, which the CPU clock
// of the benchmark thread would not count.
BENCHMARK(BM_Backup)
    ->Name("backup/configuration.export")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Apply(tarno::bench::repetitions<5>)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SqliteDump)
    ->Name("backup/sqlite3.dump")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Apply(tarno::bench::repetitions<5>)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::cout << kHosts << " saved hosts, data in " << bench_dir() << "\n";
  // The two names must match those given to Name() above. The times arrive in seconds: 0.150 and
  // 0.100 print as 150.0 ms, 100.0 ms and 1.50x.
  tarno::bench::TimeRatioReporter reporter(
      "backup/configuration.export", "backup/sqlite3.dump", [](std::ostream& out, double ours, double theirs) {
        out << std::fixed << std::setprecision(1) << "median backup " << ours * 1e3 << " ms, sqlite3 .dump "
            << theirs * 1e3 << " ms, ratio " << std::setprecision(2) << ours / theirs << "x (target <= 2x)\n";
      });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  tarno::core::service::mcp_desktop::set_test_seam({});
  // The fixture's hold on the core is dropped before its data directory is deleted. With the error
  // code passed, a failed removal neither throws nor changes the exit status.
  fixture().core.reset();
  std::error_code ignored;
  fs::remove_all(bench_dir(), ignored);
  return 0;
}
