// ADB through our own client and through Debian's adb: 256 MiB from the
// fake device's "exec:produce" service, read by our direct client over the
// test TCP transport (delayed acknowledgement, 32 MiB window), beside
// `adb -s 127.0.0.1:P exec-out produce N` through an adb server of the same
// run to the same fake. And the packet byte sum over 1 MiB beside memcpy.
#include <benchmark/benchmark.h>

#include "keldaron/client/client.hpp"
#include "keldaron/testing/tcp_transport.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/fake_adb_device.hpp"

#include "time_ratio_reporter.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>
#include "flags.hpp"

namespace {

using namespace keldaron;
// 256u << 20 is 268435456. Both sides ask for this count and compare it with what arrived, so a
// short transfer ends the benchmark with an error.
constexpr std::size_t kBytes = 256u << 20;

// Filled by main before the benchmarks run and released there afterwards; the benchmark functions
// use these globals without checking them.
std::unique_ptr<tarno::testing::FakeAdbDevice> fake;
std::unique_ptr<tarno::testing::AdbServerProcess> server;
std::string serial;
// Made once, before the benchmarks: key generation is no part of a transfer.
std::shared_ptr<const auth::RsaAdbCredential> key;

// Returns the bytes read, or 0 when the transport, the connection or the service does not open.
// The caller need only compare the result with kBytes.
boost::asio::awaitable<std::size_t> read_direct(std::uint16_t port) {
  auto transport = co_await testing::TcpTransport::connect("127.0.0.1", port);
  if (!transport) co_return 0;
  std::vector<client::Authenticator> keys{key};
  // 0x2000000 is 33554432 bytes, the 32 MiB window.
  const client::ConnectConfig config{.delayed_ack = true, .delayed_ack_window = 0x2000000};
  auto c = co_await client::AdbClient::connect_with_authenticators_and_config(std::move(*transport), keys, config);
  if (!c) co_return 0;
  auto stream = co_await c->open_service("exec:produce " + std::to_string(kBytes));
  if (!stream) co_return 0;
  std::size_t total = 0;
  for (;;) {
    auto chunk = co_await stream->read();
    // A failed read and the end of the stream both leave the loop; a failure midway shows as a
    // total below kBytes.
    if (!chunk || !*chunk) break;
    total += (*chunk)->size();
  }
  (void)co_await c->close();
  co_return total;
}

void BM_DirectClient(benchmark::State& state) {
  // Built outside the timed loop, so starting the workers is not measured. The connect and its
  // authentication happen inside read_direct and are.
  tarno::kernel::Runtime runtime(tarno::kernel::Runtime::Options{.workers = 2});
  for (auto _ : state) {
    const auto got = runtime.run_until(read_direct(fake->port()));
    if (got != kBytes) {
      state.SkipWithError("short read");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
// Real time is needed because the work runs on other threads and processes, which the CPU time of
// the calling thread would miss.
BENCHMARK(BM_DirectClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);

void BM_AdbExecOut(benchmark::State& state) {
  // -P and -s pin the command to this run's server and fake device, whatever other adb server or
  // device the machine has.
  const std::string command = "HOME='" + server->home().string() + "' adb -P " + std::to_string(server->port()) +
                              " -s " + serial + " exec-out produce " + std::to_string(kBytes);
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    std::size_t total = 0;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) total += n;
    ::pclose(pipe);
    if (total != kBytes) {
      state.SkipWithError("short read");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_AdbExecOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);

std::vector<std::uint8_t> megabyte() {
  std::vector<std::uint8_t> data(protocol::kMaxPayload);
  // Keeps the low byte of i * 7: 0, 7, 14 and so on, with i = 37 giving 259 and so 3. As 7 is odd,
  // each run of 256 bytes holds every byte value once.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  return data;
}

void BM_ByteSum(benchmark::State& state) {
  const auto data = megabyte();
  // Keeps the compiler from dropping a sum that nothing else uses.
  for (auto _ : state) benchmark::DoNotOptimize(protocol::byte_sum(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ByteSum);

void BM_Memcpy(benchmark::State& state) {
  const auto data = megabyte();
  std::vector<std::uint8_t> out(data.size());
  for (auto _ : state) {
    std::memcpy(out.data(), data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Memcpy);

}  // namespace

int main(int argc, char** argv) {
  key = std::make_shared<auth::RsaAdbCredential>(*auth::RsaAdbCredential::generate("bench"));
  fake = tarno::testing::FakeAdbDevice::start({});
  auto started = tarno::testing::AdbServerProcess::start();
  if (!fake || !started) {
    // If both failed, the server's error is the one printed.
    std::fprintf(stderr, "adb_exec_bench: %s\n", started ? "the fake device did not start" : started.error().c_str());
    return 1;
  }
  server = std::move(*started);
  serial = "127.0.0.1:" + std::to_string(fake->port());
  // Attaching the device once here keeps that step out of the time of each adb command.
  if (!server->request("host:connect:" + serial) || !server->wait_device(serial)) {
    std::fprintf(stderr, "adb_exec_bench: the adb server did not take the fake device\n");
    return 1;
  }
  // Decimal megabytes, 268.435456. The times handed to the printers are in seconds: 0.5 s prints
  // as about 537 MB/s.
  const double mb = static_cast<double>(kBytes) / 1e6;
  tarno::bench::TimeRatioReporter reporter(
      "BM_DirectClient", "BM_AdbExecOut", [mb](std::ostream& out, double ours, double theirs) {
        // Speed is the inverse of time, so the speed ratio ours/adb is theirs / ours: 0.5 s
        // against adb's 0.4 s gives 0.8, just on target.
        out << "\n256 MiB exec: ours " << mb / ours << " MB/s, adb exec-out " << mb / theirs << " MB/s, ratio ours/adb "
            << theirs / ours << " (target >= 0.8)\n";
      });
  reporter.also("BM_ByteSum", "BM_Memcpy", [](std::ostream& out, double ours, double theirs) {
    out << "byte sum of 1 MiB: " << ours * 1e6 << " us, memcpy " << theirs * 1e6 << " us, ratio memcpy/sum "
        << theirs / ours << "\n";
  });
  const int rc = tarno::bench::run_benchmarks(argc, argv, reporter);
  // The server goes first, while the device it is connected to still runs.
  server.reset();
  fake.reset();
  return rc;
}
