// A 64 MiB APK installed through Debian's adb server to the fake device:
// our install_split_apks (install-create, install-write over shell v2 stdin,
// install-commit) beside `adb -s SERIAL install` of the same file, which
// streams it to `cmd package install` on the same fake; both are hashed by
// the fake's scripted package manager. And 64 MiB from the fake device's
// "source:" service read by our direct client over the USB transport
// (linked against the stand-in libusb) beside the test TCP transport.
#include <benchmark/benchmark.h>

#include "keldaron/client/client.hpp"
#include "keldaron/package/install.hpp"
#include "keldaron/package/manager.hpp"
#include "keldaron/testing/tcp_transport.hpp"
#include "keldaron/transport_usb/usb_transport.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/fake_adb_device.hpp"
#include "tarno/testing/fake_package_manager.hpp"
#include "tarno/testing/usb_standin.hpp"

#include "time_ratio_reporter.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>
#include "flags.hpp"

namespace {

using namespace keldaron;
// Both sizes are 67108864 bytes. main derives one megabyte figure from kApkBytes and uses it for
// the stream rates too, so the two constants have to stay equal.
constexpr std::size_t kApkBytes = 64u << 20;
constexpr std::size_t kStreamBytes = 64u << 20;

std::unique_ptr<tarno::testing::FakePackageManager> tools;
std::unique_ptr<tarno::testing::FakeAdbDevice> fake;
std::unique_ptr<tarno::testing::AdbServerProcess> server;
std::string serial;
std::uint64_t transport_id = 0;
std::filesystem::path apk;
std::string apk_sha256;
std::shared_ptr<const auth::RsaAdbCredential> key;

// Compares the size and hash of the latest write the fake package manager recorded with the APK on
// disk. It has to be called right after an install, and it is false when nothing was written yet.
bool last_write_matches() {
  const auto writes = tools->writes();
  return !writes.empty() && writes.back().size == kApkBytes && writes.back().sha256 == apk_sha256;
}

// Installs the APK once over a new connection through the adb server. An empty string means
// success; otherwise it is the text of the connect or install error.
boost::asio::awaitable<std::string> install_ours() {
  auto c = co_await client::AdbClient::connect_server(
      client::server::AdbServer::tcp("127.0.0.1:" + std::to_string(server->port())), serial, transport_id);
  if (!c) co_return c.error().message();
  package::PackageManager manager(*c);
  // A list of one path: the split install is measured with a single APK, so that both sides send
  // the same file.
  std::vector<std::filesystem::path> paths{apk};
  auto r = co_await manager.install_split_apks(std::move(paths), true, false, sync::model::TransferCancellation(),
                                               package::manager::InstallProgress());
  (void)co_await c->close();
  co_return r ? std::string() : r.error().message();
}

void BM_InstallSplitApks(benchmark::State& state) {
  tarno::kernel::Runtime runtime(tarno::kernel::Runtime::Options{.workers = 2});
  for (auto _ : state) {
    const auto error = runtime.run_until(install_ours());
    if (!error.empty() || !last_write_matches()) {
      // An empty error at this point means that the install reported success but the recorded
      // write had another size or hash.
      state.SkipWithError(error.empty() ? "the fake received other bytes" : error.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kApkBytes));
}
BENCHMARK(BM_InstallSplitApks)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);

void BM_AdbInstall(benchmark::State& state) {
  for (auto _ : state) {
    // 2>&1 puts the error output into the text searched below. -r asks to replace an installed
    // package, as each iteration installs the same file again.
    auto out = server->run_client("-s " + serial + " install -r '" + apk.string() + "' 2>&1");
    // Three things must hold: the client ran, it printed "Success", and the fake recorded the
    // right bytes. The order matters, since `out` is dereferenced only once it is known to hold a
    // value.
    if (!out || out->find("Success") == std::string::npos || !last_write_matches()) {
      state.SkipWithError("adb install failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kApkBytes));
}
BENCHMARK(BM_AdbInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);

// The bytes read, or what stopped the stream and where.
template <class Open>
boost::asio::awaitable<std::expected<std::size_t, std::string>> read_source(Open open) {
  // `open` is the only step that differs between the USB and the TCP benchmark; connecting, asking
  // for the service and reading are shared, so the difference in time comes from the transport.
  auto transport = co_await open();
  if (!transport) co_return std::unexpected("the transport did not open: " + transport.error());
  auto c = co_await client::AdbClient::connect(std::move(*transport), key);
  if (!c) co_return std::unexpected("connect: " + c.error().message());
  auto stream = co_await c->open_service("source:" + std::to_string(kStreamBytes));
  if (!stream) co_return std::unexpected("open source: " + stream.error().message());
  std::size_t total = 0;
  std::string failure;
  for (;;) {
    auto chunk = co_await stream->read();
    // A read has three outcomes: an error, which is noted with the bytes read so far and then
    // leaves the loop; an empty chunk, which is the end of the stream; or data, whose size is
    // added. An error after 65536 bytes gives "read after 65536 bytes: " and the reason.
    if (!chunk) failure = "read after " + std::to_string(total) + " bytes: " + chunk.error().message();
    if (!chunk || !*chunk) break;
    total += (*chunk)->size();
  }
  (void)co_await c->close();
  // Checked only after the close, so the client is closed on a failed read as well. A stream that
  // ended early without an error returns its smaller total, which stream_through rejects.
  if (!failure.empty()) co_return std::unexpected(failure);
  co_return total;
}

using Opened = std::expected<std::unique_ptr<transport::AdbTransport>, std::string>;

boost::asio::awaitable<Opened> open_usb() {
  namespace s = tarno::testing::usb_standin;
  const transport_usb::UsbDeviceSelector device{s::kVendorId, s::kProductId, s::kBus, s::kAddress};
  auto connecting = transport_usb::UsbTransport::connect_device(device, transport_usb::UsbTransportOptions{});
  auto t = co_await std::move(connecting);
  if (!t) co_return std::unexpected(t.error().message());
  co_return std::move(*t);
}
boost::asio::awaitable<Opened> open_tcp() {
  auto t = co_await keldaron::testing::TcpTransport::connect("127.0.0.1", fake->port());
  if (!t) co_return std::unexpected(t.error().message());
  co_return std::move(*t);
}

// The opener is a template argument, so one body serves both benchmarks. Each iteration opens a
// transport, connects, reads the whole stream and closes; only the runtime is set up outside the
// timing.
template <auto Open>
void stream_through(benchmark::State& state) {
  tarno::kernel::Runtime runtime(tarno::kernel::Runtime::Options{.workers = 2});
  for (auto _ : state) {
    const auto read = runtime.run_until(read_source(Open));
    if (!read || *read != kStreamBytes) {
      // Tells a stream that ended early from one that failed: the count is printed if there is
      // one, else the error text. The named string keeps the characters alive for the call below.
      const std::string why = read ? "short read: " + std::to_string(*read) + " bytes" : read.error();
      state.SkipWithError(why.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}
void BM_StandinUsbBulk(benchmark::State& state) { stream_through<open_usb>(state); }
void BM_TcpTransport(benchmark::State& state) { stream_through<open_tcp>(state); }
BENCHMARK(BM_StandinUsbBulk)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);
BENCHMARK(BM_TcpTransport)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);

}  // namespace

int main(int argc, char** argv) {
  // Used by the direct connections in read_source. The install benchmarks go through the adb
  // server and do not touch it.
  key = std::make_shared<auth::RsaAdbCredential>(*auth::RsaAdbCredential::generate("bench"));
  // Created before the device, because its environment goes into the options the device starts
  // with. That is how the package commands run on the fake reach this scripted manager.
  tools = tarno::testing::FakePackageManager::create();
  tarno::testing::FakeAdbDevice::Options options;
  options.shell_environment = tools->environment();
  // Without abb_exec, adb's own install takes "exec:cmd package install".
  options.banner =
      "device::ro.product.name=fake;ro.product.model=Fake;ro.product.device=fake;features=shell_v2,cmd,"
      "stat_v2,ls_v2,sendrecv_v2,delayed_ack";
  fake = tarno::testing::FakeAdbDevice::start(options);
  auto started = tarno::testing::AdbServerProcess::start();
  if (!fake || !started) {
    std::fprintf(stderr, "adb_package_bench: %s\n",
                 started ? "the fake device did not start" : started.error().c_str());
    return 1;
  }
  server = std::move(*started);
  serial = "127.0.0.1:" + std::to_string(fake->port());
  if (!server->request("host:connect:" + serial) || !server->wait_device(serial)) {
    std::fprintf(stderr, "adb_package_bench: the adb server did not take the fake device\n");
    return 1;
  }
  // Asked for only once the device is attached; install_ours passes the id along with the serial.
  auto id = server->transport_id(serial);
  if (!id) return 1;
  transport_id = *id;
  ::setenv(tarno::testing::usb_standin::kPortVariable, std::to_string(fake->port()).c_str(), 1);
  apk = tools->directory() / "bench.apk";
  {
    std::vector<char> bytes(kApkBytes);
    // The byte is bits 13 to 20 of the product: i = 0 gives 0, and i = 1 gives 2654435761 >> 13 =
    // 324027, whose low byte is 187. The content is the same in each run and does not depend on a
    // random seed.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before it is hashed below. The block then frees the 64 MiB buffer before the benchmarks
    // start.
    std::ofstream(apk, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  apk_sha256 = tarno::testing::sha256_of_file(apk);
  const double mb = static_cast<double>(kApkBytes) / 1e6;
  tarno::bench::TimeRatioReporter reporter(
      "BM_InstallSplitApks", "BM_AdbInstall", [mb](std::ostream& out, double ours, double theirs) {
        // This ratio is of times, so lower is better: 1.25 s against adb's 1 s is just on target,
        // the same bound as a speed ratio of 0.8.
        out << "\n64 MiB APK install: ours " << ours * 1e3 << " ms (" << mb / ours << " MB/s), adb install "
            << theirs * 1e3 << " ms, time ratio ours/adb " << ours / theirs << " (target <= 1.25)\n";
      });
  reporter.also("BM_StandinUsbBulk", "BM_TcpTransport", [mb](std::ostream& out, double ours, double theirs) {
    out << "64 MiB stream: stand-in USB bulk " << mb / ours << " MB/s, test TCP transport " << mb / theirs
        << " MB/s, ratio usb/tcp time " << ours / theirs << "\n";
  });
  const int rc = tarno::bench::run_benchmarks(argc, argv, reporter);
  // Released from the user down to what it uses: the server talks to the device, and the device's
  // commands use the environment of the package manager.
  server.reset();
  fake.reset();
  tools.reset();
  return rc;
}
