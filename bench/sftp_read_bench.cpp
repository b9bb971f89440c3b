// Reading a 256 MiB file over tarnod's SFTP channel (block reads of
// RemoteFiles, several in flight) beside OpenSSH's own client (`sftp -b`
// with a batch `get` of the same file to /dev/null) against the same sshd
// on loopback, in the same run, with the same cipher. The sftp runs include
// its connect and authentication, which an sftp run with an empty batch
// measures so that it can be taken off; the MB/s of both and their ratio
// are printed at the end. Needs root (for sshd) and the OpenSSH server and
// client.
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
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>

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
namespace ssh = tarno::core::ssh;
namespace sftp = tarno::core::sftp;

constexpr std::uint64_t kFileSize = 256ull << 20;

struct Setup : tarno::bench::SftpBenchSetup {
  std::string file;

  Setup() {
    if (!error.empty()) return;
    // A sparse file: both clients read the same bytes from the page cache
    // and the disk is not in the measurement.
    file = (dir / "big").string();
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kFileSize)) != 0) {
      error = "cannot create the file";
      return;
    }
    ::close(fd);
    std::ofstream(dir / "get.batch") << "get " << file << " /dev/null\n";
    std::ofstream(dir / "empty.batch") << "pwd\n";

    open_sftp();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The whole file as blocks of `block` bytes with `depth` reads in flight.
asio::awaitable<bool> tarno_round(Setup& s, std::uint64_t block, std::size_t depth) {
  auto opening = s.sftp->open_positional(s.file);
  auto handle = co_await std::move(opening);
  if (!handle) co_return false;
  std::uint64_t total = 0;
  {
    sftp::BlockReader reader(*handle, kFileSize, block, depth);
    for (;;) {
      auto reading = reader.next();
      auto data = co_await std::move(reading);
      if (!data) co_return false;
      if (data->empty()) break;
      total += data->size();
      benchmark::DoNotOptimize(data->data());
    }
  }
  auto closing = handle->close();
  co_await std::move(closing);
  co_return total == kFileSize;
}

asio::awaitable<bool> sftp_round(Setup& s, const std::string& batch) {
  return tarno::bench::sftp_batch(s, s.dir / batch, s.algorithms);
}

double seconds_of(Setup& s, asio::awaitable<bool> round, bool& ok) {
  const auto started = std::chrono::steady_clock::now();
  ok = s.runtime->run_until(std::move(round)) && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// The best (shortest) round of each side per setting. The machine is shared
// and its load comes and goes; rounds of both sides alternate, so that each
// side's best round saw the same quiet moments. Every round is kept as well,
// for the range and the medians.
struct Best {
  double tarnod = 1e9;
  double sftp_get = 1e9;
  double sftp_connect = 1e9;
  std::vector<double> tarnod_rounds;
  std::vector<double> sftp_rounds;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
std::map<std::string, Best>& bests() {
  static std::map<std::string, Best> b;
  return b;
}

// One iteration: the whole file read by tarnod with `block` and `depth`,
// then by sftp, then sftp's connect alone; the iteration time is tarnod's.
void BM_SftpRead(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(("sshd unavailable: " + s.error).c_str());
    return;
  }
  const auto block = static_cast<std::uint64_t>(state.range(0));
  const auto depth = static_cast<std::size_t>(state.range(1));
  auto& best = bests()[std::to_string(block) + "/" + std::to_string(depth)];
  for (auto _ : state) {
    bool ok = true;
    const double ours = seconds_of(s, tarno_round(s, block, depth), ok);
    const double get = seconds_of(s, sftp_round(s, "get.batch"), ok);
    const double connect = seconds_of(s, sftp_round(s, "empty.batch"), ok);
    if (!ok) {
      state.SkipWithError("a round failed");
      return;
    }
    best.tarnod = std::min(best.tarnod, ours);
    best.sftp_get = std::min(best.sftp_get, get);
    best.sftp_connect = std::min(best.sftp_connect, connect);
    best.tarnod_rounds.push_back(ours);
    best.sftp_rounds.push_back(get);
    state.SetIterationTime(ours);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
// The block length of RemoteFiles with the copy engine's 8 reads in flight,
// deeper pipelines, and blocks of the server's own read limit.
BENCHMARK(BM_SftpRead)
    ->Args({32768, 8})
    ->Args({32768, 64})
    ->Args({65536, 32})
    ->Args({261120, 8})
    ->Apply(tarno::bench::iterations<8>)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Prints the usual table, the cipher both sides used, then per setting the
// MB/s of the best tarnod round beside the best sftp round of the whole run
// (its best connect taken off; sftp does the same in every setting, so all
// its rounds count), and their ratio; then the range of the rounds (slowest
// to fastest) and the ratio of the medians.
void print_rates(std::ostream& out) {
  const double mb = static_cast<double>(kFileSize) / 1e6;
  Best overall;
  for (const auto& [setting, best] : bests()) {
    overall.sftp_get = std::min(overall.sftp_get, best.sftp_get);
    overall.sftp_connect = std::min(overall.sftp_connect, best.sftp_connect);
  }
  if (overall.sftp_get >= 1e9) return;
  const auto& algorithms = setup().algorithms;
  out << "cipher of both sides: " << algorithms.cipher << ", MAC: " << algorithms.mac << "\n";
  const double sftp = mb / (overall.sftp_get - overall.sftp_connect);
  out << std::fixed << std::setprecision(1) << "openssh sftp get: " << sftp << " MB/s (" << mb / overall.sftp_get
      << " MB/s with its connect of " << overall.sftp_connect * 1000 << " ms)\n";
  for (const auto& [setting, best] : bests()) {
    if (best.tarnod >= 1e9) continue;
    const double ours = mb / best.tarnod;
    out << std::setprecision(1) << "tarnod block/depth " << setting << ": " << ours << " MB/s, " << std::setprecision(2)
        << "tarnod / sftp = " << ours / sftp << "\n";
    const auto rate = [&](double seconds) { return mb / std::max(seconds - overall.sftp_connect, 1e-9); };
    const auto [ours_fast, ours_slow] = std::minmax_element(best.tarnod_rounds.begin(), best.tarnod_rounds.end());
    const auto [sftp_fast, sftp_slow] = std::minmax_element(best.sftp_rounds.begin(), best.sftp_rounds.end());
    out << std::setprecision(1) << "  rounds: tarnod " << mb / *ours_slow << "-" << mb / *ours_fast << " MB/s, sftp "
        << rate(*sftp_slow) << "-" << rate(*sftp_fast) << " MB/s, " << std::setprecision(2)
        << "medians tarnod / sftp = " << (mb / median(best.tarnod_rounds)) / rate(median(best.sftp_rounds)) << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  tarno::bench::TimeRatioReporter reporter;
  reporter.at_end(print_rates);
  return tarno::bench::run_benchmarks(argc, argv, reporter);
}
