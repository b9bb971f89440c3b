// Sending a 64 MiB edited managed copy back over SFTP through the real
// tarnod (file_copies.return, then file_copies.result polled until it
// settles: the snapshot, the upload, its read-back, the check of the
// destination's revision and the publish) beside OpenSSH's `sftp` putting
// the same file to the same loopback sshd, with its connect and login (an
// sftp run with an empty batch) taken off.
//
// A return passes over the file through the connection four times: the
// destination read before the upload, the upload, the staged file read
// back, and the destination read right before the publish. Beside the put,
// each round therefore also times `sftp get` of the destination to
// /dev/null, and prints the put and three gets as what the same four passes
// cost OpenSSH's own client on this server in this run:
// how near ours comes to that shows what is left to our code, and the put
// over it bounds the ratio a return can reach.
//
// sftp's own time swings by a factor of three between runs on a busy
// machine, so every round runs it three times beside an empty batch three
// times and takes their medians. The figures printed are the medians and
// the bests of the rounds, ours in milliseconds beside the reference's,
// and the ratio (sftp's time over ours) of each.
//
// Two cases: the host's files on the disk that holds the daemon's data, as
// on a one-machine loopback, and on a tmpfs, as on a host with a disk of its
// own. On one ext4 the host's rename over the destination and its fresh
// 64 MiB of dirty data are written out inside the daemon's own next
// fsync (the receipt, the next snapshot), a cost sftp never meets and a
// host elsewhere never causes. Needs root (for sshd).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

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
constexpr int kReferenceRuns = 3;

// A directory of its own under `root`, removed with everything in it.
struct OwnDir {
  fs::path path;
  explicit OwnDir(const fs::path& root) {
    for (int i = 0;; ++i) {
      path = root / ("tarno-copy-return-" + std::to_string(::getpid()) + "-" + std::to_string(i));
      std::error_code ec;
      if (fs::create_directory(path, ec)) break;
      if (ec) throw std::runtime_error("cannot create " + path.string() + ": " + ec.message());
    }
  }
  ~OwnDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Setup : tarno::bench::TarnodWithHost {
  std::optional<OwnDir> host_dir;  // where the host's files live
  std::string copy_id;
  fs::path source;
  fs::path working;
  fs::path local;
  int round = 0;
  std::vector<double> ours;        // per round
  std::vector<double> reference;   // per round: median put less median empty batch
  std::vector<double> passes;      // per round: that put and three median gets, each less the login
  std::vector<double> start_call;  // file_copies.return alone: snapshot, reservation, admission

  explicit Setup(const std::optional<fs::path>& host_root) {
    if (!error.empty()) return;
    host_dir.emplace(host_root.value_or(dir.path()));
    source = host_dir->path / "remote.bin";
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
    std::ofstream(dir / "put.batch") << "put " << local.string() << " " << (host_dir->path / "sftp-put.bin").string()
                                     << "\n";
    std::ofstream(dir / "empty.batch") << "pwd\n";
    std::ofstream(dir / "get.batch") << "get " << source.string() << " /dev/null\n";
    const json listed = call("files.list", {{"target", host_id}, {"path", host_dir->path.string()}});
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
    start_call.push_back(std::chrono::duration<double>(Clock::now() - asked).count());
    for (;;) {
      const json got = call("file_copies.result", {{"id", copy_id}});
      if (!got.contains("result")) return false;
      if (!got["result"].is_null()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

template <class F>
double timed(F&& f, bool& ok) {
  const auto start = Clock::now();
  ok = f() && ok;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::optional<fs::path> tmpfs_root() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return fs::path("/dev/shm");
  return std::nullopt;
}

// One setup per case, kept for the summary.
std::vector<std::pair<std::string, std::unique_ptr<Setup>>>& setups() {
  static std::vector<std::pair<std::string, std::unique_ptr<Setup>>> all;
  return all;
}

Setup& setup_for(const std::string& name, const std::optional<fs::path>& root) {
  for (auto& [n, s] : setups())
    if (n == name) return *s;
  setups().emplace_back(name, std::make_unique<Setup>(root));
  return *setups().back().second;
}

void run_case(benchmark::State& state, const std::string& name, const std::optional<fs::path>& root) {
  auto& s = setup_for(name, root);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    bool ok = true;
    const double ours = timed([&] { return s.return_once(); }, ok);
    std::vector<double> puts, gets, empties;
    for (int i = 0; i < kReferenceRuns; ++i) {
      puts.push_back(timed([&] { return s.sftp("put.batch"); }, ok));
      gets.push_back(timed([&] { return s.sftp("get.batch"); }, ok));
      empties.push_back(timed([&] { return s.sftp("empty.batch"); }, ok));
    }
    if (!ok) {
      state.SkipWithError("a round failed");
      return;
    }
    s.ours.push_back(ours);
    const double login = median(empties);
    s.reference.push_back(std::max(median(puts) - login, 1e-6));
    s.passes.push_back(s.reference.back() + 3 * std::max(median(gets) - login, 0.0));
    state.SetIterationTime(ours);
  }
}

void BM_CopyReturnHostOnDataDisk(benchmark::State& state) { run_case(state, "host files on the data disk", {}); }
void BM_CopyReturnHostOnTmpfs(benchmark::State& state) {
  const auto root = tmpfs_root();
  if (!root) {
    state.SkipWithError("no /dev/shm");
    return;
  }
  run_case(state, "host files on a tmpfs", root);
}
BENCHMARK(BM_CopyReturnHostOnDataDisk)
    ->UseManualTime()
    ->Apply(tarno::bench::iterations<6>)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyReturnHostOnTmpfs)->UseManualTime()->Apply(tarno::bench::iterations<6>)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nfile_copies.return of 64 MiB over SFTP beside sftp put (%d runs a round, medians less the login)\n",
              kReferenceRuns);
  std::printf("%-30s %6s %16s %16s %12s %12s %14s\n", "case", "rounds", "tarnod ms med", "sftp put ms med", "ratio med",
              "tarnod best", "sftp best");
  for (const auto& [name, s] : setups()) {
    if (s->ours.empty()) continue;
    const double ours = median(s->ours), ref = median(s->reference);
    const double ours_best = *std::min_element(s->ours.begin(), s->ours.end());
    const double ref_best = *std::min_element(s->reference.begin(), s->reference.end());
    std::printf("%-30s %6zu %16.1f %16.1f %11.2fx %12.1f %14.1f\n", name.c_str(), s->ours.size(), ours * 1e3, ref * 1e3,
                ref / ours, ours_best * 1e3, ref_best * 1e3);
    std::printf("%-30s %6s %16.1f   (file_copies.return alone, median)   best ratio %.2fx\n", "", "",
                median(s->start_call) * 1e3, ref_best / ours_best);
    std::printf("%-30s %6s %16.1f   (sftp put + 3 gets, median; ours over it %.2fx)\n", "", "", median(s->passes) * 1e3,
                ours / median(s->passes));
    std::printf("%-30s %6s  ratio per round:", "", "");
    for (std::size_t i = 0; i < s->ours.size(); ++i) std::printf(" %.2f", s->reference[i] / s->ours[i]);
    std::printf("\n%-30s %6s  put over put + 3 gets per round:", "", "");
    for (std::size_t i = 0; i < s->ours.size(); ++i) std::printf(" %.2f", s->reference[i] / s->passes[i]);
    std::printf("\n");
  }
  setups().clear();
  benchmark::Shutdown();
  return 0;
}
