// session.read by an agent (Core::call with its grant's token) draining
// 64 MiB of an SSH terminal's output, beside exec.read of the same terminal
// by the desktop (admin token), in the same run and over the same bytes.
//
// The terminal is opened by the agent on a loopback sshd and prints a few
// MiB of `seq` lines, so that its standard-output ring is full of ordinary
// terminal text. Each drain then walks that held window in 64 KiB calls
// from its oldest byte to its end, and again from the oldest, until 64 MiB
// have passed: the terminal is idle meanwhile, so the figure is the read
// path's own (lookup, locks, grant check, copy, encoding) and not the SSH
// channel's, which could not feed either reader faster than it sends. The
// MB/s of both and their ratio are printed at the end, with the desktop's
// own session.read beside them: the same handler without the agent's share
// of Core::call. The repetitions of the three run interleaved unless the
// command line says otherwise, so that a load that changes during the run
// weighs on each median alike instead of on whichever ran last. Needs root
// (for sshd) and the OpenSSH server.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bare_store.hpp"
#include "core_bench_setup.hpp"
#include "tarnod_bench_support.hpp"
#include "tarno/core/rpc/stopping.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/platform/secret_store.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/identity.hpp"
#include "tarno/text/base64.hpp"
#include "flags.hpp"
#include "time_ratio_reporter.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tarno::core::service::Core;
using Result = std::expected<json, tarno::protocol::RpcError>;

constexpr std::uint64_t kDrain = 64ull << 20;
constexpr const char* kIdentity = "00000000-0000-4000-8000-00000000000b";

// A Core on a fresh data directory, a trusted host on a loopback sshd, an
// agent with "terminal" on it and one terminal the agent opened.
struct Setup : tarno::bench::CoreWithHost {
  std::string agent;
  std::string id;
  std::uint64_t oldest = 0;  // the held window of the terminal's output
  std::uint64_t end = 0;

  Setup() {
    open_core();
    if (error.empty()) error = prepare();
  }

  std::string prepare() {
    if (auto failed = save_trusted_host(kIdentity, false); !failed.empty()) return failed;
    auto grant = call(admin, "grants.save",
                      {{"grant", {{"id", ""}, {"name", "Agent"}, {"hosts", {kHost}}, {"capabilities", {"terminal"}}}}});
    if (!grant) return "grants.save: " + grant.error().message;
    agent = (*grant)["token"];
    auto terminal = call(agent, "session.open", {{"target", kHost}, {"kind", "ssh"}, {"mode", "shell"}});
    if (!terminal) return "session.open: " + terminal.error().message;
    id = (*terminal)["session"]["id"];
    return fill();
  }

  // Prints more than the output ring holds and waits until the end marker
  // has arrived and the terminal is quiet; then the held window is fixed.
  std::string fill() {
    const std::string command = "seq 1 600000; echo BENCH''-END\r";
    auto typed =
        call(agent, "session.input",
             {{"id", id}, {"generation", 0}, {"data", tarno::text::base64::encode(std::string_view(command))}});
    if (!typed) return "session.input: " + typed.error().message;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::uint64_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto screen = call(agent, "session.screen", {{"id", id}});
      if (!screen) return "session.screen: " + screen.error().message;
      const std::uint64_t now = (*screen)["cursor"];
      if ((*screen)["screen"].get<std::string>().find("BENCH-END") != std::string::npos && now == seen) {
        end = now;
        break;
      }
      seen = now;
    }
    if (end == 0) return "the terminal's output did not end";
    // A read from 0 starts at the oldest byte still held.
    auto first = call(agent, "session.read", {{"id", id}, {"cursor", 0}});
    if (!first) return "session.read: " + first.error().message;
    const std::uint64_t next = (*first)["cursor"];
    oldest = next - tarno::text::base64::decode((*first)["data"].get<std::string>())->size();
    if (end - oldest < (1u << 20)) return "the terminal holds too little output";
    return {};
  }

  ~Setup() {
    if (core) {
      (void)call(admin, "session.close", {{"id", id}, {"generation", 0}});
      runtime.run_until(tarno::core::service::stopping::stop_resources(*core));
    }
    core.reset();
    tarno::core::ssh::wait_for_drivers(std::chrono::seconds(10));
    if (previous) tarno::platform::set_secret_store_for_testing(previous);
  }
};

// Made in main and gone before it returns, ahead of the process's statics.
std::unique_ptr<Setup> the_setup;
Setup& setup() { return *the_setup; }

// Walks the held window with `method` by `token` until kDrain bytes have
// been returned; false when a call fails or reports lost output.
asio::awaitable<bool> drain(Setup* s, std::string token, std::string method, std::uint64_t& calls) {
  std::uint64_t cursor = s->oldest;
  std::uint64_t drained = 0;
  while (drained < kDrain) {
    ++calls;
    auto reading = s->core->call(token, method, json{{"id", s->id}, {"cursor", cursor}});
    auto read = co_await std::move(reading);
    if (!read || (*read)["gap"] != false) co_return false;
    const std::uint64_t next = (*read)["cursor"];
    if (next <= cursor) co_return false;
    benchmark::DoNotOptimize(read);
    drained += next - cursor;
    cursor = next == s->end ? s->oldest : next;
  }
  co_return true;
}

enum class By { agent, desktop };

void drain_with(benchmark::State& state, By by, const std::string& method) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::string token = by == By::agent ? s.agent : s.admin;
  std::uint64_t calls = 0;
  for (auto _ : state)
    if (!s.runtime.run_until(drain(&s, token, method, calls))) {
      state.SkipWithError((method + " failed").c_str());
      return;
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDrain));
  state.counters["calls"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
}

void BM_SessionReadByAgent(benchmark::State& state) { drain_with(state, By::agent, "session.read"); }
void BM_SessionReadByDesktop(benchmark::State& state) { drain_with(state, By::desktop, "session.read"); }
void BM_ExecRead(benchmark::State& state) { drain_with(state, By::desktop, "exec.read"); }

// What an agent's call cannot do without: its audit record committed before
// the answer. The statement the store runs for a record once the log is
// full (the record takes the place of the oldest), in a transaction of its
// own on a bare connection with the store's pragmas for log records (not
// synced), on a file of the store's schema that holds 1,000 records. The
// store checkpoints on a thread of its own, so the bare connection does
// not checkpoint either.
void BM_BareAuditCommit(benchmark::State& state) {
  // A file of its own for each repetition.
  static int repetition = 0;
  const auto dir = setup().dir.path() / ("bare-audit-" + std::to_string(++repetition));
  std::filesystem::create_directories(dir);
  tarno::bench::AuditRecords records("session.read");
  tarno::bench::BareStore bare(dir / "bare.sqlite", tarno::bench::AuditRecords::kReuseOldest,
                               "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;", "BEGIN IMMEDIATE");
  if (!bare.error().empty() || !bare.exec(records.fill())) {
    state.SkipWithError(bare.error().c_str());
    return;
  }
  for (auto _ : state) {
    records.bind(bare.statement());
    if (!bare.run()) {
      state.SkipWithError(bare.error().c_str());
      return;
    }
  }
}

// The desktop's session.read is the same handler without the agent's share
// of Core::call (its grant looked up, its audit record written), so that
// the two costs can be told apart.
BENCHMARK(BM_ExecRead)
    ->Name("exec.read/desktop")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(tarno::bench::repetitions<9>);
BENCHMARK(BM_SessionReadByDesktop)
    ->Name("session.read/desktop")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(tarno::bench::repetitions<9>);
BENCHMARK(BM_SessionReadByAgent)
    ->Name("session.read/agent")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(tarno::bench::repetitions<9>);
BENCHMARK(BM_BareAuditCommit)
    ->Name("bare audit commit")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(2000)
    ->Apply(tarno::bench::repetitions<9>);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleaved = "--benchmark_enable_random_interleaving=true";
  if (!tarno::bench::flag_value("benchmark_enable_random_interleaving"))
    args.insert(args.begin() + (argc > 0 ? 1 : 0), interleaved.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  the_setup = std::make_unique<Setup>();
  auto& s = setup();
  if (s.error.empty())
    std::cout << "draining " << (kDrain >> 20) << " MiB from a held window of " << (s.end - s.oldest)
              << " bytes of terminal output\n";
  // The median MB/s of each session.read beside exec.read and their ratio.
  tarno::bench::TimeRatioReporter reporter;
  const auto beside = [&reporter](std::string ours, std::string theirs) {
    reporter.also_figures(
        ours, theirs,
        [ours, theirs](std::ostream& out, const tarno::bench::Figures& a, const tarno::bench::Figures& b) {
          const double x = a.counter("bytes_per_second") / 1e6;
          const double y = b.counter("bytes_per_second") / 1e6;
          out << std::fixed << std::setprecision(0) << ours << " " << x << " MB/s beside " << theirs << " " << y
              << " MB/s: ratio " << std::setprecision(2) << x / y << "\n";
        });
  };
  beside("session.read/agent", "exec.read/desktop");
  beside("session.read/desktop", "exec.read/desktop");
  // The agent's share: the same read with and without its grant lookup and
  // audit record.
  beside("session.read/agent", "session.read/desktop");
  // Per call: what the agent's share costs, beside the least its record's
  // commit costs and what a ratio of 0.8 would leave for the whole share.
  double extra_us = 0, share_us = 0;
  reporter.also_figures("session.read/agent", "session.read/desktop",
                        [&](std::ostream&, const tarno::bench::Figures& a, const tarno::bench::Figures& b) {
                          const double calls = std::max(1.0, b.counter("calls"));
                          extra_us = 1e6 * (a.seconds - b.seconds) / calls;
                          share_us = 1e6 * b.seconds / calls * (1 / 0.8 - 1);
                        });
  reporter.also_figures("bare audit commit", "session.read/desktop",
                        [&](std::ostream& out, const tarno::bench::Figures& bare, const tarno::bench::Figures&) {
                          out << std::fixed << std::setprecision(1) << "per call: the agent's share " << extra_us
                              << " us; the audit record's bare commit alone " << 1e6 * bare.seconds
                              << " us; a ratio of 0.8 leaves " << share_us << " us for the whole share\n";
                        });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  the_setup.reset();
  return 0;
}
