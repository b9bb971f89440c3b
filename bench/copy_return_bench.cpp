// Sending a 64 MiB edited managed copy back over SFTP through the real
// tarnod (file_copies.return, then file_copies.result polled until it
// settles: the upload, the check of the destination's revision before and
// the verification after) beside OpenSSH's `sftp` putting the same file to
// the same loopback sshd, with its connect and login (an sftp run with an
// empty batch) taken off. Each side keeps its best round; rounds alternate
// so both see the same quiet moments. The throughput ratio (sftp time over
// ours) is printed at the end. Needs root (for sshd).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarno/testing/temp_dir.hpp"

#include "tarnod_bench_support.hpp"
#include "flags.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 64u << 20;
constexpr auto kCall = std::chrono::milliseconds(300'000);

struct Setup : tarno::bench::TarnodWithHost {
  std::string copy_id;
  fs::path source;
  fs::path working;
  fs::path local;
  int round = 0;
  double start_call = 1e9;  // the best file_copies.return alone: snapshot, reservation, admission

  Setup() {
    if (!error.empty()) return;
    source = dir / "remote.bin";
    local = dir / "local.bin";
    {
      std::string bytes(kFileSize, '\0');
      std::uint32_t x = 2463534242u;
      for (auto& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      std::ofstream(source, std::ios::binary) << bytes;
      std::ofstream(local, std::ios::binary) << bytes;
    }
    std::ofstream(dir / "put.batch") << "put " << local.string() << " " << (dir / "sftp-put.bin").string() << "\n";
    std::ofstream(dir / "empty.batch") << "pwd\n";
    const json listed = call("files.list", {{"target", host_id}, {"path", dir.path().string()}});
    const std::string context = listed["result"].value("source_context", "");
    const json created =
        call("file_copies.create", {{"target", host_id}, {"path", source.string()}, {"context", context}});
    copy_id = created["result"].value("id", "");
    call("file_copies.download", {{"id", copy_id}});
    for (int i = 0; i < 6'000; ++i) {
      const json got = call("file_copies.downloaded", {{"id", copy_id}});
      if (got.contains("result")) {
        working = got["result"].value("path_on_disk", "");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (working.empty()) error = "the copy was not downloaded";
  }
  json call(std::string_view method, const json& params) {
    auto got = daemon->call(method, params, kCall);
    return got ? *got : json{{"error", {{"message", got.error().message}}}};
  }

  // Edits the working file in place, as an outside editor would, then
  // returns it and waits for the result.
  bool return_once() {
    {
      std::fstream edit(working, std::ios::in | std::ios::out | std::ios::binary);
      edit.seekp(static_cast<std::streamoff>((round++ * 4096) % kFileSize));
      edit.write("edit", 4);
    }
    const auto asked = Clock::now();
    if (!call("file_copies.return", {{"id", copy_id}}).contains("result")) return false;
    start_call = std::min(start_call, std::chrono::duration<double>(Clock::now() - asked).count());
    for (;;) {
      const json got = call("file_copies.result", {{"id", copy_id}});
      if (!got.contains("result")) return false;
      if (!got["result"].is_null()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

template <class F>
double timed(F&& f, bool& ok) {
  const auto start = Clock::now();
  ok = f() && ok;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Best {
  double ours = 1e9;
  double batch = 1e9;
  double connect = 1e9;
};
Best& best() {
  static Best b;
  return b;
}

void BM_CopyReturn(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto& b = best();
  for (auto _ : state) {
    bool ok = true;
    const double ours = timed([&] { return s.return_once(); }, ok);
    b.batch = std::min(b.batch, timed([&] { return s.sftp("put.batch"); }, ok));
    b.connect = std::min(b.connect, timed([&] { return s.sftp("empty.batch"); }, ok));
    if (!ok) {
      state.SkipWithError("a round failed");
      return;
    }
    b.ours = std::min(b.ours, ours);
    state.SetIterationTime(ours);
  }
}
BENCHMARK(BM_CopyReturn)->UseManualTime()->Apply(tarno::bench::iterations<6>)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const Best& b = best();
  const double reference = std::max(b.batch - b.connect, 1e-6);
  std::printf("\n%-34s %10s %16s %10s %12s\n", "operation", "tarnod ms", "reference", "ref ms", "throughput");
  std::printf("%-34s %10.1f %16s %10.1f %11.2fx\n", "file_copies.return 64 MiB sftp", b.ours * 1e3, "sftp put",
              reference * 1e3, reference / b.ours);
  std::printf("%-34s %10.1f\n", "  of which file_copies.return", setup().start_call * 1e3);
  benchmark::Shutdown();
  return 0;
}
