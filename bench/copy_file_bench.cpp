// One 1 GiB file copied by the copy engine (copy_file: staging name,
// attributes, flush, checks and publish) from the local disk to a loopback
// OpenSSH server and back, beside OpenSSH's own client (`sftp -b` with a
// batch `put` and `get` of the same file) against the same sshd, in the
// same run, with the same cipher. The sftp runs include its connect and
// authentication, which an sftp run with an empty batch measures so that it
// can be taken off. Rounds of both sides alternate; the best round of each
// is compared, and the MB/s and ratios are printed at the end. Needs root
// (for sshd) and the OpenSSH server and client.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>

#include "tarno/core/files/transfer.hpp"
#include "tarno/core/sftp/remote_files.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/core/storage/known_hosts_store.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/process.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/protocol/identity.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarno/testing/temp_dir.hpp"

#include "sftp_bench_setup.hpp"
#include "flags.hpp"
#include "time_ratio_reporter.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ssh = tarno::core::ssh;
namespace sftp = tarno::core::sftp;
namespace files = tarno::core::files;

constexpr std::uint64_t kFileSize = 1ull << 30;

struct Setup : tarno::bench::SftpBenchSetup {
  std::optional<files::FileAccess> remote;
  fs::path source;

  Setup() {
    if (!error.empty()) return;
    // Real bytes (not a sparse file), written once; both sides read it from
    // the page cache.
    source = dir / "source.bin";
    {
      std::ofstream out(source, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
      for (std::uint64_t written = 0; written < kFileSize; written += block.size()) {
        block[0] = static_cast<char>(written >> 20);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    std::ofstream(dir / "put.batch") << "put " << source.string() << " " << (dir / "put.bin").string() << "\n";
    std::ofstream(dir / "get.batch") << "get " << source.string() << " " << (dir / "get.bin").string() << "\n";
    std::ofstream(dir / "empty.batch") << "pwd\n";

    open_sftp();
    if (error.empty()) remote = files::FileAccess::remote(sftp);
  }

  ~Setup() { remote.reset(); }
};

Setup& setup() {
  static Setup s;
  return s;
}

// One copy_file of the whole file; `upload`: local to the server, else back.
asio::awaitable<bool> tarno_round(Setup& s, bool upload, fs::path to) {
  const auto local = files::FileAccess::local();
  const files::FileAccess from = upload ? local : *s.remote;
  const files::FileAccess into = upload ? *s.remote : local;
  auto info = std::make_shared<files::LiveInfo>();
  auto copying = files::copy_file({}, from, s.source.string(), into, to.string(), true, {}, info);
  auto copied = co_await std::move(copying);
  co_return copied && info->snapshot().bytes == kFileSize;
}

asio::awaitable<bool> sftp_round(Setup& s, const std::string& batch) {
  return tarno::bench::sftp_batch(s, s.dir / batch, s.algorithms);
}

double seconds_of(Setup& s, asio::awaitable<bool> round, bool& ok) {
  const auto started = std::chrono::steady_clock::now();
  ok = s.runtime->run_until(std::move(round)) && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

struct Best {
  double tarnod = 1e9;
  double sftp = 1e9;
};
std::map<std::string, Best>& bests() {
  static std::map<std::string, Best> b;
  return b;
}
double& sftp_connect() {
  static double best = 1e9;
  return best;
}

// One iteration: the file copied by tarnod's engine, then by sftp, then
// sftp's connect alone; the iteration time is tarnod's. Copies are removed
// between rounds so that every round creates its file.
void run_direction(benchmark::State& state, bool upload) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(("sshd unavailable: " + s.error).c_str());
    return;
  }
  auto& best = bests()[upload ? "local -> sftp (put)" : "sftp -> local (get)"];
  const fs::path ours = s.dir / (upload ? "ours-up.bin" : "ours-down.bin");
  const fs::path theirs = s.dir / (upload ? "put.bin" : "get.bin");
  for (auto _ : state) {
    bool ok = true;
    fs::remove(ours);
    fs::remove(theirs);
    ::sync();
    const double mine = seconds_of(s, tarno_round(s, upload, ours), ok);
    ::sync();
    const double other = seconds_of(s, sftp_round(s, upload ? "put.batch" : "get.batch"), ok);
    const double connect = seconds_of(s, sftp_round(s, "empty.batch"), ok);
    if (!ok) {
      state.SkipWithError("a round failed");
      return;
    }
    best.tarnod = std::min(best.tarnod, mine);
    best.sftp = std::min(best.sftp, other);
    sftp_connect() = std::min(sftp_connect(), connect);
    state.SetIterationTime(mine);
  }
  fs::remove(ours);
  fs::remove(theirs);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_CopyUpload(benchmark::State& state) { run_direction(state, true); }
void BM_CopyDownload(benchmark::State& state) { run_direction(state, false); }
BENCHMARK(BM_CopyUpload)->Apply(tarno::bench::iterations<5>)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CopyDownload)->Apply(tarno::bench::iterations<5>)->Unit(benchmark::kMillisecond)->UseManualTime();

// The cipher both sides used, then MB/s of the best round of each and their
// ratio, per direction.
void print_rates(std::ostream& out) {
  const double mb = static_cast<double>(kFileSize) / 1e6;
  const auto& algorithms = setup().algorithms;
  out << "cipher of both sides: " << algorithms.cipher << ", MAC: " << algorithms.mac << "\n";
  for (const auto& [direction, best] : bests()) {
    if (best.tarnod >= 1e9 || best.sftp >= 1e9) continue;
    const double ours = mb / best.tarnod;
    const double sftp = mb / std::max(best.sftp - sftp_connect(), 1e-9);
    out << std::fixed << std::setprecision(1) << direction << ": tarnod " << ours << " MB/s, openssh sftp " << sftp
        << " MB/s (connect of " << sftp_connect() * 1000 << " ms taken off), " << std::setprecision(2)
        << "tarnod / sftp = " << ours / sftp << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  tarno::bench::TimeRatioReporter reporter;
  reporter.at_end(print_rates);
  return tarno::bench::run_benchmarks(argc, argv, reporter);
}
