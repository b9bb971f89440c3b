// File access through the real tarnod: files.list of a directory of 10,000
// entries (a first page, which lists the whole directory and keeps its
// snapshot) and files.content_revision of a 256 MiB file, on the local disk
// and over SFTP to an OpenSSH server on loopback. Beside them, in the same
// run: `ls -f` and `sha256sum` of the same directory and file, and OpenSSH's
// `sftp` listing the directory and fetching the file to /dev/null, with its
// connect and login (an sftp run with an empty batch) taken off. Each side
// keeps its best round; rounds alternate so both see the same quiet
// moments. The ratios are printed at the end. Needs root (for sshd).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

constexpr std::uint64_t kFileSize = 256ull << 20;
constexpr int kEntries = 10'000;
constexpr auto kCall = std::chrono::milliseconds(300'000);

struct Setup : tarno::bench::TarnodWithHost {
  fs::path listing;
  fs::path file;

  Setup() {
    if (!error.empty()) return;
    listing = dir / "entries";
    fs::create_directory(listing);
    for (int i = 0; i < kEntries; ++i) std::ofstream(listing / ("file-" + std::to_string(i)));
    // A sparse file: every reader gets the same bytes from the page cache.
    file = dir / "big";
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kFileSize)) != 0) {
      error = "cannot create the file";
      return;
    }
    ::close(fd);
    std::ofstream(dir / "ls.batch") << "ls -f " << listing.string() << "\n";
    std::ofstream(dir / "get.batch") << "get " << file.string() << " /dev/null\n";
    std::ofstream(dir / "empty.batch") << "pwd\n";
    if (!call("files.list", {{"target", host_id}, {"path", "/"}}).contains("result")) error = "SFTP listing failed";
  }
  json call(std::string_view method, const json& params) {
    auto got = daemon->call(method, params, kCall);
    return got ? *got : json{{"error", {{"message", got.error().message}}}};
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
  double reference = 1e9;  // for sftp: its best batch less its best connect
  double batch = 1e9;
  double connect = 1e9;
  std::string reference_name;
};
std::map<std::string, Best>& bests() {
  static std::map<std::string, Best> b;
  return b;
}

enum Case { kListLocal, kListSftp, kRevisionLocal, kRevisionSftp };

void BM_Files(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const auto which = static_cast<Case>(state.range(0));
  static const char* kNames[] = {"files.list local", "files.list sftp", "files.content_revision local",
                                 "files.content_revision sftp"};
  auto& best = bests()[kNames[which]];
  const bool remote = which == kListSftp || which == kRevisionSftp;
  const bool list = which == kListLocal || which == kListSftp;
  const std::string target = remote ? s.host_id : "local";
  for (auto _ : state) {
    bool ok = true;
    const double ours = timed(
        [&] {
          if (list) {
            const json got = s.call("files.list", {{"target", target}, {"path", s.listing.string()}, {"limit", 1000}});
            return got.contains("result") && got["result"]["total"] == kEntries;
          }
          const json got = s.call("files.content_revision", {{"target", target}, {"path", s.file.string()}});
          return got.contains("result");
        },
        ok);
    double reference = 0;
    if (!remote) {
      best.reference_name = list ? "ls -f" : "sha256sum";
      reference = timed(
          [&] {
            auto run = list ? tarno::testing::run_command({"sh", "-c", "ls -f " + s.listing.string() + " >/dev/null"})
                            : tarno::testing::run_command({"sha256sum", s.file.string()});
            return run && run->exit_code == 0;
          },
          ok);
    } else {
      best.reference_name = list ? "sftp ls -f" : "sftp get";
      best.batch = std::min(best.batch, timed([&] { return s.sftp(list ? "ls.batch" : "get.batch"); }, ok));
      best.connect = std::min(best.connect, timed([&] { return s.sftp("empty.batch"); }, ok));
      reference = std::max(best.batch - best.connect, 1e-6);
    }
    if (!ok) {
      state.SkipWithError("a round failed");
      return;
    }
    best.ours = std::min(best.ours, ours);
    best.reference = remote ? reference : std::min(best.reference, reference);
    state.SetIterationTime(ours);
  }
}
BENCHMARK(BM_Files)
    ->ArgName("case")
    ->DenseRange(kListLocal, kRevisionSftp)
    ->UseManualTime()
    ->Apply(tarno::bench::iterations<8>)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n%-30s %12s %14s %12s %8s\n", "operation", "tarnod ms", "reference", "ref ms", "ratio");
  for (const auto& [name, best] : bests())
    std::printf("%-30s %12.1f %14s %12.1f %8.2f\n", name.c_str(), best.ours * 1e3, best.reference_name.c_str(),
                best.reference * 1e3, best.ours / best.reference);
  benchmark::Shutdown();
  return 0;
}
