// 256 MiB pulled and pushed through Debian's adb server to the fake device's
// sync service: ours (compression None) beside `adb pull` and `adb push` of
// the same file to the same fake in one run, then ours with zstd and LZ4.
// Debian's adb (29) has no compressed sync, so its figures are of plain
// transfers; beside a compressed pull stands, as a second reference, the
// fake device's own compression of the file alone (the same library calls
// on the same 64 KiB pieces), which bounds what the pull can do, and beside
// every pull the same bytes written and synced to disk alone. The
// removal of the last run's file is not timed: it is no part of a transfer,
// and a file synced to disk takes longer to remove than one still in the
// page cache.
#include <benchmark/benchmark.h>

#include "keldaron/sync/compression.hpp"
#include "keldaron/sync/pull.hpp"
#include "keldaron/sync/push.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/fake_adb_device.hpp"
#include "tarno/testing/temp_dir.hpp"

#include "durable_write.hpp"
#include "link_busy.hpp"
#include "sync_drain.hpp"
#include "time_ratio_reporter.hpp"

#include <fcntl.h>
#include <lz4frame.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include "flags.hpp"

namespace {

using namespace keldaron;
constexpr std::size_t kBytes = 256u << 20;

// `root` is the directory the fake device serves, so "/data/big" on the device is data/big below
// it. `local` is the host's side: the source file, the pulled files and the disk test.
std::unique_ptr<tarno::testing::TempDir> root, local;
std::shared_ptr<tarno::testing::FakeSyncConfig> config;
std::unique_ptr<tarno::testing::FakeAdbDevice> fake;
std::unique_ptr<tarno::testing::AdbServerProcess> server;
std::string serial;
std::uint64_t transport_id = 0;

// Each transfer connects anew through this run's adb server, and that connect is part of the
// measured time, as the start of the adb process is on the other side.
boost::asio::awaitable<std::expected<client::AdbClient, client::AdbClientError>> connect() {
  return tarno::bench::adb_client(server->port(), serial, transport_id);
}

// Pulls the file once and checks the size of what landed. The size is asked for only if the pull
// succeeded, because file_size throws when the file does not exist.
boost::asio::awaitable<bool> pull_once(sync::SyncCompression codec) {
  auto c = co_await connect();
  if (!c) co_return false;
  const auto destination = local->path() / "pulled";
  sync::TransferOptions o;
  o.compression = codec;
  auto r = co_await sync::protocol::pull_file_with_options(*c, "/data/big", destination, o);
  co_return r.has_value() && std::filesystem::file_size(destination) == kBytes;
}

boost::asio::awaitable<bool> push_once(sync::SyncCompression codec) {
  auto c = co_await connect();
  if (!c) co_return false;
  sync::TransferOptions o;
  o.compression = codec;
  auto r = co_await sync::protocol::push_file_with_options(*c, local->path() / "source", "/data/pushed", o);
  // Looks at the pushed file directly in the device's directory instead of asking the device for
  // it. The adb push writes to the same path.
  co_return r.has_value() && std::filesystem::file_size(root->path() / "data/pushed") == kBytes;
}

// Makes the same request as a pull but writes no file, which gives the speed of the device and the
// link without the host's disk.
boost::asio::awaitable<bool> drain_once(sync::SyncCompression codec) {
  auto c = co_await connect();
  if (!c) co_return false;
  co_return co_await tarno::bench::drain_pull(*c, "/data/big", codec);
}

// The leading space lets the name be appended to a label: "pull" becomes "pull zstd". Without
// compression it is empty and the label stays as it is.
std::string codec_name(sync::SyncCompression codec) {
  return codec == sync::SyncCompression::Zstd ? " zstd" : codec == sync::SyncCompression::Lz4 ? " LZ4" : "";
}

void drained(benchmark::State& state, sync::SyncCompression codec) {
  tarno::kernel::Runtime runtime(tarno::kernel::Runtime::Options{.workers = 2});
  // Set up before the first iteration with the adb server's process id and finished after the last
  // one. A failed transfer returns without finishing it.
  tarno::bench::LinkBusyWatch watch("the drain" + codec_name(codec), server->pid());
  for (auto _ : state) {
    if (!runtime.run_until(drain_once(codec))) {
      state.SkipWithError("drain failed");
      return;
    }
  }
  watch.finish(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// Shared body of the pull and push benchmarks of our client; `pull` picks the direction and
// `codec` the compression.
void ours(benchmark::State& state, bool pull, sync::SyncCompression codec) {
  tarno::kernel::Runtime runtime(tarno::kernel::Runtime::Options{.workers = 2});
  tarno::bench::LinkBusyWatch watch((pull ? "pull" : "push") + codec_name(codec), server->pid());
  for (auto _ : state) {
    if (pull) {
      // Only a pull has a file of its own on the host to clear. In the first iteration there is
      // none yet, which remove accepts without an error.
      state.PauseTiming();
      std::filesystem::remove(local->path() / "pulled");
      state.ResumeTiming();
    }
    // The conditional evaluates one branch, so only the chosen transfer is created and run.
    if (!runtime.run_until(pull ? pull_once(codec) : push_once(codec))) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  watch.finish(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// Runs Debian's adb for the same transfer. The prefix pins it to this run's server and device; its
// progress output is dropped, and the exit status decides.
void adb(benchmark::State& state, bool pull) {
  const std::string prefix =
      "HOME='" + server->home().string() + "' adb -P " + std::to_string(server->port()) + " -s " + serial + " ";
  const std::string command =
      pull ? prefix + "pull /data/big '" + (local->path() / "adb-pulled").string() + "' > /dev/null"
           : prefix + "push '" + (local->path() / "source").string() + "' /data/pushed > /dev/null";
  tarno::bench::LinkBusyWatch watch(pull ? "adb pull" : "adb push", server->pid());
  for (auto _ : state) {
    state.PauseTiming();
    // Done for a push too, where the file may not exist and the call then does nothing. Our own
    // pulls go to "pulled", so neither side removes the other's file.
    std::filesystem::remove(local->path() / "adb-pulled");
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("adb failed");
      return;
    }
  }
  watch.finish(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// The fake device's compression of the file alone, as it compresses a pull:
// a streaming zstd context at its default level, or an LZ4 frame of 4 MB
// blocks with a content checksum, fed 64 KiB at a time.
std::string source_bytes;

void BM_DeviceZstd(benchmark::State& state) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // The size zstd recommends for streaming output. Each call overwrites the buffer, since only the
  // number of bytes produced is kept.
  std::string out(ZSTD_CStreamOutSize(), '\0');
  std::size_t total = 0;
  for (auto _ : state) {
    // Drops the state of the last frame but keeps the context and its parameters, so each
    // iteration compresses the file as a new frame without paying for a new context.
    ZSTD_CCtx_reset(context, ZSTD_reset_session_only);
    // The `<=` adds one pass with no input that ends the frame: 268435456 / 65536 = 4096 passes
    // with data, then the one where `at` equals the size. This needs a size that is a multiple of
    // 65536; otherwise `at` would step over it and the frame would never be ended.
    for (std::size_t at = 0; at <= source_bytes.size(); at += 65536) {
      const bool last = at == source_bytes.size();
      ZSTD_inBuffer input{source_bytes.data() + at, last ? 0 : std::min<std::size_t>(65536, source_bytes.size() - at),
                          0};
      for (;;) {
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        const auto left = ZSTD_compressStream2(context, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
        total += output.pos;
        // A pass with data is done once its input is consumed, even if zstd still holds some of it
        // back. The last pass must go on until `left` is 0, when the end of the frame is fully
        // flushed.
        if (ZSTD_isError(left) || (input.pos == input.size && (!last || left == 0))) break;
      }
    }
  }
  ZSTD_freeCCtx(context);
  benchmark::DoNotOptimize(total);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_DeviceLz4(benchmark::State& state) {
  LZ4F_cctx* context = nullptr;
  LZ4F_createCompressionContext(&context, LZ4F_VERSION);
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  // The bound depends on the preferences, because an update may also put out data buffered from
  // earlier calls, up to a 4 MB block. The buffer therefore has to be far larger than the 64 KiB
  // piece, and the begin and end calls reuse it.
  std::string out(LZ4F_compressBound(65536, &prefs), '\0');
  std::size_t total = 0;
  for (auto _ : state) {
    total += LZ4F_compressBegin(context, out.data(), out.size(), &prefs);
    // Unlike the zstd loop this one stops before the end of the data, because LZ4F_compressEnd
    // below flushes the rest and closes the frame.
    for (std::size_t at = 0; at < source_bytes.size(); at += 65536) {
      const auto n = std::min<std::size_t>(65536, source_bytes.size() - at);
      total += LZ4F_compressUpdate(context, out.data(), out.size(), source_bytes.data() + at, n, nullptr);
    }
    total += LZ4F_compressEnd(context, out.data(), out.size(), nullptr);
  }
  LZ4F_freeCompressionContext(context);
  // Uses the total, so the compiler cannot treat the count as dead.
  benchmark::DoNotOptimize(total);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// The file written to this disk and synced, as a pull lands it.
void BM_DiskWrite(benchmark::State& state) {
  // A name of its own, apart from the pulled files, so that the removal below touches only this
  // benchmark's last file.
  const auto path = local->path() / "written";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
    const bool ok = tarno::bench::write_durably(path, source_bytes);
    if (!ok) {
      state.SkipWithError("write failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// These wrappers fix the arguments, since a registered benchmark takes only the state. In `ours`
// and `adb`, true stands for a pull and false for a push.
void BM_DeviceLink(benchmark::State& s) { drained(s, sync::SyncCompression::None); }
void BM_DeviceLinkZstd(benchmark::State& s) { drained(s, sync::SyncCompression::Zstd); }
void BM_DeviceLinkLz4(benchmark::State& s) { drained(s, sync::SyncCompression::Lz4); }
void BM_SyncPull(benchmark::State& s) { ours(s, true, sync::SyncCompression::None); }
void BM_AdbPull(benchmark::State& s) { adb(s, true); }
void BM_SyncPush(benchmark::State& s) { ours(s, false, sync::SyncCompression::None); }
void BM_AdbPush(benchmark::State& s) { adb(s, false); }
void BM_SyncPullZstd(benchmark::State& s) { ours(s, true, sync::SyncCompression::Zstd); }
void BM_SyncPullLz4(benchmark::State& s) { ours(s, true, sync::SyncCompression::Lz4); }
void BM_SyncPushZstd(benchmark::State& s) { ours(s, false, sync::SyncCompression::Zstd); }
void BM_SyncPushLz4(benchmark::State& s) { ours(s, false, sync::SyncCompression::Lz4); }
// The benchmarks run in the order registered here, which puts a pull, adb's pull and the plain
// disk write next to each other. The names must match the strings given to the reporter in main,
// which pairs the results by them.
BENCHMARK(BM_SyncPull)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);
BENCHMARK(BM_AdbPull)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);
BENCHMARK(BM_DiskWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);
BENCHMARK(BM_SyncPush)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);
BENCHMARK(BM_AdbPush)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);
BENCHMARK(BM_SyncPullZstd)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);
BENCHMARK(BM_SyncPullLz4)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);
BENCHMARK(BM_SyncPushZstd)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);
BENCHMARK(BM_SyncPushLz4)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);
BENCHMARK(BM_DeviceZstd)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);
BENCHMARK(BM_DeviceLz4)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);
BENCHMARK(BM_DeviceLink)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);
BENCHMARK(BM_DeviceLinkZstd)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);
BENCHMARK(BM_DeviceLinkLz4)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);

// Half text, half noise, in 64-byte runs: the codecs have something to do.
void write_source(const std::filesystem::path& p) {
  std::ofstream out(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  // A fixed start value gives the same file in each run. `x` carries on from block to block, so
  // the noise differs between blocks while the text repeats.
  std::uint32_t x = 1;
  // Writes 256 blocks of 1 MiB. kBytes must be a multiple of the block size, or the file would
  // come out longer than the size the transfers are checked against.
  for (std::size_t done = 0; done < kBytes; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      // Wraps modulo 2^32, as unsigned arithmetic does: the first step gives 1664525 + 1013904223
      // = 1015568748. It advances for the text bytes as well.
      x = x * 1664525 + 1013904223;
      // Offsets 0 to 63 are letters running from 'a' through the alphabet, 64 to 127 are noise,
      // and 128 is a letter again: 128 % 26 = 24, so 'y'. The noise takes the top byte, as the low
      // bits of such a generator repeat after short periods.
      block[i] = (i / 64) % 2 ? static_cast<char>(x >> 24) : static_cast<char>('a' + i % 26);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  root = std::make_unique<tarno::testing::TempDir>();
  local = std::make_unique<tarno::testing::TempDir>();
  config = std::make_shared<tarno::testing::FakeSyncConfig>();
  config->root = root->path();
  std::filesystem::create_directories(root->path() / "data");
  write_source(local->path() / "source");
  // The device gets a copy of the same file, so pull, push, compression and disk write all handle
  // the same bytes. write_source has closed its stream by now, so the copy is complete.
  std::filesystem::copy_file(local->path() / "source", root->path() / "data/big");
  {
    // Kept in memory so that BM_DeviceZstd, BM_DeviceLz4 and BM_DiskWrite spend no timed work on
    // reading the file.
    std::ifstream in(local->path() / "source", std::ios::binary);
    source_bytes.resize(kBytes);
    in.read(source_bytes.data(), static_cast<std::streamsize>(source_bytes.size()));
  }
  tarno::testing::FakeAdbDevice::Options options;
  // The feature list names the lz4 and zstd variants of sendrecv_v2, the two codecs that the
  // benchmarks ask for.
  options.banner =
      "device::ro.product.name=fake;ro.product.model=Fake;ro.product.device=fake;features=shell_v2,cmd,stat_v2,"
      "ls_v2,sendrecv_v2,sendrecv_v2_brotli,sendrecv_v2_lz4,sendrecv_v2_zstd,delayed_ack";
  // Gives the device its directory; it has to be set before the start below.
  options.sync = config;
  fake = tarno::testing::FakeAdbDevice::start(options);
  auto started = tarno::testing::AdbServerProcess::start();
  if (!fake || !started) {
    std::fprintf(stderr, "adb_sync_bench: %s\n", started ? "the fake device did not start" : started.error().c_str());
    return 1;
  }
  server = std::move(*started);
  serial = "127.0.0.1:" + std::to_string(fake->port());
  if (!server->request("host:connect:" + serial) || !server->wait_device(serial)) {
    std::fprintf(stderr, "adb_sync_bench: the adb server did not take the fake device\n");
    return 1;
  }
  // A missing id becomes 0 and the run goes on to the benchmarks.
  transport_id = server->transport_id(serial).value_or(0);
  const double mb = static_cast<double>(kBytes) / 1e6;
  const auto text = [mb](std::string what, std::string theirs) {
    // Captures copies, because the reporter calls this only when results are in, long after the
    // parameters of the outer lambda are gone.
    return [mb, what, theirs](std::ostream& out, double ours, double reference) {
      out << "\n256 MiB " << what << ": ours " << mb / ours << " MB/s, " << theirs << " " << mb / reference
          << " MB/s, ratio ours/adb " << reference / ours << " (target >= 0.8)\n";
    };
  };
  tarno::bench::TimeRatioReporter reporter("BM_SyncPull", "BM_AdbPull", text("pull", "adb pull"));
  // The same pull time is set against a second reference. A pull of 2 s beside a disk write of 1.5
  // s gives 0.75.
  reporter.also("BM_SyncPull", "BM_DiskWrite", [mb](std::ostream& out, double ours, double disk) {
    out << "\n256 MiB pull: the same bytes written and synced to this disk alone " << mb / disk
        << " MB/s, ratio ours/that " << disk / ours << " (1.0: the pull is as fast as the disk)\n";
  });
  reporter.also("BM_SyncPush", "BM_AdbPush", text("push", "adb push"));
  // The rates count the 256 MiB of the file, not the compressed bytes on the link, so a compressed
  // pull can be compared with adb's plain one.
  reporter.also("BM_SyncPullZstd", "BM_AdbPull", text("pull with zstd", "adb pull (uncompressed)"));
  reporter.also("BM_SyncPullLz4", "BM_AdbPull", text("pull with LZ4", "adb pull (uncompressed)"));
  // Builds the line that compares a compressed pull with the compression alone. Both times cover
  // the same bytes, so device / ours is the share of the device's own speed that the pull reaches.
  const auto floor = [mb](std::string what) {
    return [mb, what](std::ostream& out, double ours, double device) {
      out << "\n256 MiB pull with " << what << ": the fake device's " << what << " compression alone " << mb / device
          << " MB/s, ratio ours/that " << device / ours << " (1.0: the pull is as fast as the device "
          << "compresses)\n";
    };
  };
  reporter.also("BM_SyncPullZstd", "BM_DeviceZstd", floor("zstd"));
  reporter.also("BM_SyncPullLz4", "BM_DeviceLz4", floor("LZ4"));
  const auto link = [mb](std::string what) {
    // Inside this lambda `link` is the time of the drain in seconds and hides the outer lambda of
    // that name. The gap to 1.0 is what decoding and writing add to the pull.
    return [mb, what](std::ostream& out, double ours, double link) {
      out << "\n256 MiB pull" << what << ": the device's reply read and dropped, nothing decoded or written, "
          << mb / link << " MB/s, ratio ours/that " << link / ours << "\n";
    };
  };
  reporter.also("BM_SyncPull", "BM_DeviceLink", link(""));
  reporter.also("BM_SyncPullZstd", "BM_DeviceLinkZstd", link(" with zstd"));
  reporter.also("BM_SyncPullLz4", "BM_DeviceLinkLz4", link(" with LZ4"));
  reporter.also("BM_SyncPushZstd", "BM_AdbPush", text("push with zstd", "adb push"));
  reporter.also("BM_SyncPushLz4", "BM_AdbPush", text("push with LZ4", "adb push"));
  const int rc = tarno::bench::run_benchmarks(argc, argv, reporter);
  // Printed after the run, when the watches of the benchmarks have finished.
  tarno::bench::print_link_busy();
  // The server and the device go before the directories, because the device serves files from
  // `root`.
  server.reset();
  fake.reset();
  local.reset();
  root.reset();
  return rc;
}
