// 256 MiB of shell output (`head -c 268435456 /dev/zero` in the fake
// device's mksh) through Debian's adb server: drained by our ShellSession
// (shell v2 raw, read_stdout) beside `adb -s SERIAL shell` of the same
// command into the null device, with the same server and fake in one run.
#include <benchmark/benchmark.h>

#include "keldaron/shell/session.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/fake_adb_device.hpp"

#include "time_ratio_reporter.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include "flags.hpp"

namespace {

using namespace keldaron;
constexpr std::size_t kBytes = 256u << 20;
// Built from kBytes, so the command and the expected count cannot drift apart. It must stay free
// of single quotes, because BM_AdbShell wraps it in them.
const std::string kCommand = "head -c " + std::to_string(kBytes) + " /dev/zero";

std::unique_ptr<tarno::testing::FakeAdbDevice> fake;
std::unique_ptr<tarno::testing::AdbServerProcess> server;
std::string serial;
std::uint64_t transport_id = 0;

// Runs the command once over a new connection and returns the bytes of its stdout. A failed
// connect, open or wait and an exit code other than 0 all return 0, which the caller sees as a
// short read.
boost::asio::awaitable<std::size_t> drain() {
  auto address = client::server::AdbServer::tcp("127.0.0.1:" + std::to_string(server->port()));
  auto c = co_await client::AdbClient::connect_server(address, serial, transport_id);
  if (!c) co_return 0;
  auto session = co_await shell::open_shell(*c, kCommand, {});
  if (!session) co_return 0;
  std::size_t total = 0;
  while (auto chunk = co_await session->read_stdout()) total += chunk->size();
  // Comes after the drain: the command cannot finish while it still has output to write. The exit
  // code counts even if all bytes arrived.
  auto code = co_await session->wait();
  if (!code || *code != 0) co_return 0;
  co_return total;
}

void BM_ShellSession(benchmark::State& state) {
  tarno::kernel::Runtime runtime(tarno::kernel::Runtime::Options{.workers = 2});
  for (auto _ : state) {
    if (runtime.run_until(drain()) != kBytes) {
      state.SkipWithError("short read");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_ShellSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);

void BM_AdbShell(benchmark::State& state) {
  // The single quotes keep the remote command one argument. The redirection stands outside them,
  // so the local shell does it and the adb client still receives all the output.
  const std::string command = "HOME='" + server->home().string() + "' adb -P " + std::to_string(server->port()) +
                              " -s " + serial + " shell '" + kCommand + "' > /dev/null";
  for (auto _ : state) {
    // The output is thrown away, so here the exit status is the check, not a byte count.
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("adb shell failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_AdbShell)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);

}  // namespace

int main(int argc, char** argv) {
  fake = tarno::testing::FakeAdbDevice::start({});
  auto started = tarno::testing::AdbServerProcess::start();
  if (!fake || !started) {
    std::fprintf(stderr, "adb_shell_bench: %s\n", started ? "the fake device did not start" : started.error().c_str());
    return 1;
  }
  server = std::move(*started);
  serial = "127.0.0.1:" + std::to_string(fake->port());
  if (!server->request("host:connect:" + serial) || !server->wait_device(serial)) {
    std::fprintf(stderr, "adb_shell_bench: the adb server did not take the fake device\n");
    return 1;
  }
  // A missing id becomes 0 and the run goes on; a connect that then fails ends BM_ShellSession
  // with "short read".
  transport_id = server->transport_id(serial).value_or(0);
  const double mb = static_cast<double>(kBytes) / 1e6;
  tarno::bench::TimeRatioReporter reporter(
      "BM_ShellSession", "BM_AdbShell", [mb](std::ostream& out, double ours, double theirs) {
        // The times are in seconds. With 0.5 s for ours and 0.4 s for adb this prints about 537
        // and 671 MB/s and a ratio of 0.8.
        out << "\n256 MiB shell output: ours " << mb / ours << " MB/s, adb shell " << mb / theirs
            << " MB/s, ratio ours/adb " << theirs / ours << " (target >= 0.8)\n";
      });
  const int rc = tarno::bench::run_benchmarks(argc, argv, reporter);
  // The server is stopped before the device it is connected to.
  server.reset();
  fake.reset();
  return rc;
}
