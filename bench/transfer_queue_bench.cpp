// 64 transfers of 16 MiB each admitted through transfers.start and run
// under the run permits, on the local disk, beside the copy engine's own
// single-file figure in the same run: the same 64 files copied one after
// the other by copy_file, with no queue, record or events. Rounds of both
// sides alternate; the best round of each is compared and the MB/s and
// the ratio are printed at the end.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tarno/core/files/transfer.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/stopping.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "flags.hpp"
#include "time_ratio_reporter.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace files = tarno::core::files;
using nlohmann::json;

// Compares two ways of making the same local copies: through_queue starts them all by calls to
// Core and polls until they are completed, while one_by_one awaits copy_file for each in turn.
// Both are coroutines that seconds_of runs to their end on the Runtime of one shared Setup, which
// writes the sources and opens the Core once. BM_TransferQueue clears the copies before each side
// and keeps the lowest time of each in globals, which print_rates turns into MB/s at the end.
constexpr int kTransfers = 64;
constexpr std::uint64_t kFileSize = 16ull << 20;

// The order of the members matters: the directory and the runtime are declared before the core, so
// they outlive it. When the core cannot be opened, `error` is set and `core` stays null, so
// callers must look at `error` first.
struct Setup {
  tarno::testing::TempDir dir;
  std::unique_ptr<tarno::kernel::Runtime> runtime = std::make_unique<tarno::kernel::Runtime>();
  std::shared_ptr<tarno::core::service::Core> core;
  std::string token;
  std::vector<fs::path> sources;
  std::string error;

  Setup() {
    std::string block(1 << 20, '\0');
    // Fills the block with varied bytes instead of zeros: index 0 gives 0, index 1 gives
    // 2654435761 >> 13 = 324027, whose low byte is 187.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int n = 0; n < kTransfers; ++n) {
      sources.push_back(dir / ("source-" + std::to_string(n)));
      std::ofstream out(sources.back(), std::ios::binary);
      for (std::uint64_t written = 0; written < kFileSize; written += block.size()) {
        // Gives each of a file's 16 blocks a different first byte: in file 3 the block at 2 MiB
        // starts with 3 + 2 = 5.
        block[0] = static_cast<char>(n + (written >> 20));
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    auto opened = tarno::core::service::Core::open(dir / "data", runtime->executor());
    if (!opened) {
      error = opened.error().message();
      return;
    }
    core = std::move(*opened);
    std::ifstream in(dir / "data" / "admin.token");
    token.assign(std::istreambuf_iterator<char>(in), {});
  }
  ~Setup() {
    // Stopping is a coroutine and needs the runtime to drive it, so it must finish before the core
    // is released and while the runtime still exists.
    if (core) runtime->run_until(tarno::core::service::stopping::stop_resources(*core));
    core.reset();
  }
};

Setup& setup() {
  // Built on first use, so the source files are not written when the benchmark is filtered out.
  static Setup s;
  return s;
}

fs::path output(Setup& s, int n) { return s.dir / ("copy-" + std::to_string(n)); }

asio::awaitable<bool> through_queue(Setup& s) {
  std::vector<std::string> ids;
  for (int n = 0; n < kTransfers; ++n) {
    auto starting = s.core->call(s.token, "transfers.start",
                                 {{"target", "local"},
                                  {"source", s.sources[n].string()},
                                  {"destination", output(s, n).string()},
                                  {"direction", "upload"}});
    auto started = co_await std::move(starting);
    if (!started) co_return false;
    ids.push_back(started->value("id", ""));
  }
  // Waits for the transfers in the order they were started. One that finished early is seen as
  // completed at its first query, without a sleep, so polling delays the end of the round by
  // little more than a millisecond.
  for (std::size_t done = 0; done < ids.size();) {
    auto got = s.core->call(s.token, "transfers.get", {{"id", ids[done]}});
    auto info = co_await std::move(got);
    if (!info) co_return false;
    const std::string state = info->value("state", "");
    if (state == "completed") {
      if (info->value("bytes", std::uint64_t{0}) != kFileSize) co_return false;
      ++done;
    } else if (state == "failed" || state == "cancelled") {
      co_return false;
    } else {
      co_await tarno::kernel::sleep(std::chrono::milliseconds(1));
    }
  }
  co_return true;
}

asio::awaitable<bool> one_by_one(Setup& s) {
  const auto local = files::FileAccess::local();
  for (int n = 0; n < kTransfers; ++n) {
    // A new record per file, so its byte count is that of this copy alone and can be checked
    // against the file's size.
    auto info = std::make_shared<files::LiveInfo>();
    auto copying = files::copy_file({}, local, s.sources[n].string(), local, output(s, n).string(), false, {}, info);
    if (!co_await std::move(copying) || info->snapshot().bytes != kFileSize) co_return false;
  }
  co_return true;
}

// In seconds; 1e9 marks a side that has no finished round yet.
double best_queue = 1e9, best_engine = 1e9;

double seconds_of(Setup& s, asio::awaitable<bool> round, bool& ok) {
  const auto started = std::chrono::steady_clock::now();
  // The round stands left of && so that it runs even when an earlier one failed. An awaitable does
  // not start until it is run, so its whole work falls inside the timed span.
  ok = s.runtime->run_until(std::move(round)) && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Removing a file that does not exist is no error, so this also works before the first round.
void clear(Setup& s) {
  for (int n = 0; n < kTransfers; ++n) fs::remove(output(s, n));
}

void BM_TransferQueue(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    bool ok = true;
    clear(s);
    const double queued = seconds_of(s, through_queue(s), ok);
    clear(s);
    const double engine = seconds_of(s, one_by_one(s), ok);
    if (!ok) {
      state.SkipWithError("a round failed");
      return;
    }
    best_queue = std::min(best_queue, queued);
    best_engine = std::min(best_engine, engine);
    // The table's time is the queue's alone; the engine's figure appears only in the closing text.
    state.SetIterationTime(queued);
  }
  clear(s);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfers * kFileSize));
}
BENCHMARK(BM_TransferQueue)->Apply(tarno::bench::iterations<5>)->Unit(benchmark::kMillisecond)->UseManualTime();

void print_rates(std::ostream& out) {
  if (best_queue >= 1e9 || best_engine >= 1e9) return;
  // 64 x 16,777,216 bytes are 1073.7 MB, so a best of 2 s prints 536.9 MB/s. The ratio of rates is
  // the inverse ratio of times: 1.8 s for the engine against 2 s for the queue prints 0.900.
  const double mb = static_cast<double>(kTransfers * kFileSize) / 1e6;
  out << std::fixed << std::setprecision(1) << kTransfers << " x 16 MiB: through the queue " << mb / best_queue
      << " MB/s, copy engine file by file " << mb / best_engine << " MB/s, " << std::setprecision(3)
      << "queue / engine = " << best_engine / best_queue << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  tarno::bench::TimeRatioReporter reporter;
  reporter.at_end(print_rates);
  return tarno::bench::run_benchmarks(argc, argv, reporter);
}
