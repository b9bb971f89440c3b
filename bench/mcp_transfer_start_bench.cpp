// 1,000 receipted agent starts (mcp.transfer.start with a request id each)
// of 1 KiB uploads to a loopback sshd, waited on until every transfer has
// completed, beside OpenSSH's `sftp -b` putting the same 1,000 files over
// one connection, in the same run. The agent side runs in process through
// the handler with the file endpoints admitted under the bench's roots
// (the core's gate closes the family to agents). Wall times of both and
// their ratio are printed at the end. Needs root (for sshd) and OpenSSH.
// A third figure is the floor the disk sets: each start stores its request
// id's reservation durably before it runs, and the starts come one after
// another, so 1,000 bare one-row transactions on a file of the store's
// schema, with its pragmas and this disk's flushes, are timed beside them.
// A fourth is what the runs themselves cannot do without: each upload's
// staging name is written into its cleanup record, which is synced with its
// directory before the name is created on the host, and the record is
// removed at the end; 1,000 such records, three at a time as the transfers
// run by default, are timed on the data disk.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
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
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/stopping.hpp"
#include "tarno/core/files/cleanup_journal.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/service/mcp_transfers.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/secret_store.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/identity.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "flags.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace mt = tarno::core::service::mcp_transfers;
using nlohmann::json;
using tarno::core::service::Core;
using Result = std::expected<json, tarno::protocol::RpcError>;

constexpr int kFiles = 1'000;
constexpr const char* kIdentity = "00000000-0000-4000-8000-00000000000c";

struct Setup : tarno::bench::CoreWithHost {
  std::string agent;
  tarno::protocol::Grant grant;
  int round = 0;
  std::chrono::steady_clock::time_point started_at;

  Setup() {
    if (!error.empty()) return;
    fs::create_directories(dir / "local");
    const std::string body(1024, 'x');
    for (int n = 0; n < kFiles; ++n) std::ofstream(dir / "local" / ("f" + std::to_string(n)), std::ios::binary) << body;
    open_core();
    if (error.empty()) error = prepare();
  }
  ~Setup() {
    mt::admit_file_endpoints_for_testing({});
    if (core) runtime.run_until(tarno::core::service::stopping::stop_resources(*core));
    core.reset();
  }

  std::string prepare() {
    if (auto failed = save_trusted_host(kIdentity, true); !failed.empty()) return failed;
    auto saved =
        call(admin, "grants.save",
             {{"grant",
               {{"id", ""}, {"name", "Agent"}, {"hosts", {kHost}}, {"capabilities", {"sftp.read", "sftp.write"}}}}});
    if (!saved) return "grants.save: " + saved.error().message;
    agent = (*saved)["token"];
    auto resolved = core->grant(agent);
    if (!resolved || !*resolved) return "the agent's grant does not resolve";
    grant = **resolved;
    mt::admit_file_endpoints_for_testing(
        [roots = std::vector<std::string>{(dir / "local").string(), (dir / "remote").string()}](
            const tarno::protocol::Grant& g) -> std::optional<tarno::protocol::Grant> {
          auto scoped = g;
          scoped.roots = roots;
          return scoped;
        });
    return {};
  }

  // The agent's receipted starts, or with `desktop` the desktop's own
  // transfers.start of the same files (no grant, scope or receipt).
  asio::awaitable<bool> agent_round(fs::path target, bool desktop = false) {
    std::vector<std::string> ids;
    ids.reserve(kFiles);
    for (int n = 0; n < kFiles; ++n) {
      json params = {{"request_id", "r" + std::to_string(round) + "-" + std::to_string(n)},
                     {"target", kHost},
                     {"source", (dir / "local" / ("f" + std::to_string(n))).string()},
                     {"destination", (target / ("f" + std::to_string(n))).string()},
                     {"direction", "upload"}};
      if (desktop) params.erase("request_id");
      auto starting = desktop ? core->call(admin, "transfers.start", params)
                              : mt::mcp_transfer(*core, "mcp.transfer.start", params, grant, agent);
      auto started = co_await std::move(starting);
      // A full queue is waited out, on both sides alike.
      if (!started && started.error().message == "Active transfer queue full") {
        co_await tarno::kernel::sleep(std::chrono::milliseconds(2));
        --n;
        continue;
      }
      if (!started) {
        std::cerr << "start: " << started.error().message << "\n";
        co_return false;
      }
      ids.push_back(started->value("id", ""));
    }
    started_at = std::chrono::steady_clock::now();
    for (std::size_t done = 0; done < ids.size();) {
      auto getting = desktop ? core->call(admin, "transfers.get", json{{"id", ids[done]}})
                             : mt::mcp_transfer(*core, "mcp.transfer.get", json{{"id", ids[done]}}, grant, agent);
      auto got = co_await std::move(getting);
      // The transfer service keeps only the last 256 finished transfers; an
      // older one is checked by its committed file instead.
      const fs::path written = target / ("f" + std::to_string(done));
      if (!got && fs::exists(written) && fs::file_size(written) == 1024) {
        ++done;
        continue;
      }
      if (!got) {
        std::cerr << "get: " << got.error().message << "\n";
        co_return false;
      }
      const std::string state = got->value("state", "");
      if (state == "completed") {
        ++done;
      } else if (state == "failed" || state == "cancelled") {
        std::cerr << "transfer " << state << ": " << got->dump() << "\n";
        co_return false;
      } else {
        co_await tarno::kernel::sleep(std::chrono::milliseconds(2));
      }
    }
    co_return true;
  }

  bool sftp_round(const fs::path& target) {
    const fs::path script = dir / ("batch-" + std::to_string(round));
    {
      std::ofstream out(script);
      for (int n = 0; n < kFiles; ++n)
        out << "put " << (dir / "local" / ("f" + std::to_string(n))).string() << " "
            << (target / ("f" + std::to_string(n))).string() << "\n";
    }
    auto run = tarno::testing::run_command({"sftp", "-q", "-b", script.string(), "-i", key->private_path.string(), "-P",
                                            std::to_string(sshd->port()), "-o", "StrictHostKeyChecking=no", "-o",
                                            "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "root@127.0.0.1"});
    return run && run->exit_code == 0;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double best_agent = 1e9, best_sftp = 1e9, best_desktop = 1e9, best_durable = 1e9, best_records = 1e9;

// Ends a timed round begun at `begun`: its time goes to the benchmark and
// into `best`, and, with a label, to stderr.
double end_round(benchmark::State& state, std::chrono::steady_clock::time_point begun, double& best,
                 const char* label = nullptr) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  if (label) std::cerr << label << " " << seconds << " s\n";
  best = std::min(best, seconds);
  state.SetIterationTime(seconds);
  return seconds;
}

void BM_DesktopStarts(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    const fs::path target = s.dir / "remote" / ("desktop-" + std::to_string(++s.round));
    fs::create_directories(target);
    const auto begun = std::chrono::steady_clock::now();
    if (!s.runtime.run_until(s.agent_round(target, true))) {
      state.SkipWithError("a desktop round failed");
      return;
    }
    end_round(state, begun, best_desktop);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_AgentStarts(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    const fs::path target = s.dir / "remote" / ("agent-" + std::to_string(++s.round));
    fs::create_directories(target);
    const auto begun = std::chrono::steady_clock::now();
    if (!s.runtime.run_until(s.agent_round(target))) {
      state.SkipWithError("an agent round failed");
      return;
    }
    const double seconds = end_round(state, begun, best_agent);
    std::cerr << "starts " << std::chrono::duration<double>(s.started_at - begun).count() << " s of " << seconds
              << "\n";
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_SftpBatch(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    const fs::path target = s.dir / "remote" / ("sftp-" + std::to_string(++s.round));
    fs::create_directories(target);
    const auto begun = std::chrono::steady_clock::now();
    if (!s.sftp_round(target)) {
      state.SkipWithError("sftp -b failed");
      return;
    }
    end_round(state, begun, best_sftp, "sftp");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_DurableInserts(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  tarno::bench::BareStore bare(s.dir / "bare.sqlite", "INSERT INTO metadata(kind,id,data) VALUES('receipts',?1,?2)");
  if (!bare.error().empty()) {
    state.SkipWithError(bare.error().c_str());
    return;
  }
  const std::string text =
      R"({"fingerprint":"0000000000000000000000000000000000000000000000000000000000000000","id":null})";
  for (auto _ : state) {
    ++s.round;
    const auto begun = std::chrono::steady_clock::now();
    for (int n = 0; n < kFiles; ++n) {
      const std::string id = "r" + std::to_string(s.round) + "-" + std::to_string(n);
      sqlite3_bind_text(bare.statement(), 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(bare.statement(), 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      if (!bare.run()) {
        state.SkipWithError(bare.error().c_str());
        return;
      }
    }
    end_round(state, begun, best_durable, "durable");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_CleanupRecords(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  constexpr int kRunners = 3;
  const fs::path data = s.dir / "records";
  for (auto _ : state) {
    ++s.round;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    const auto begun = std::chrono::steady_clock::now();
    std::vector<std::thread> runners;
    for (int r = 0; r < kRunners; ++r)
      runners.emplace_back([&] {
        for (int n = next++; n < kFiles && !failed; n = next++) {
          std::string id = std::to_string(s.round);
          id.append("-").append(std::to_string(n));
          auto journal = tarno::core::transfer_cleanup::Journal::create(data, id, "host");
          const std::string staging = "/remote/f" + std::to_string(n) + ".tarno-3f4ea721-f6fc-47d7-9d1d-423b6cb9a44d";
          if (!journal || !(*journal)->track_now(staging, false) || !(*journal)->forget_last(staging) ||
              !fs::remove((*journal)->record_path()))
            failed = true;
        }
      });
    for (auto& runner : runners) runner.join();
    if (failed) {
      state.SkipWithError("a cleanup record failed");
      return;
    }
    end_round(state, begun, best_records, "records");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(BM_AgentStarts)->UseManualTime()->Apply(tarno::bench::iterations<3>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SftpBatch)->UseManualTime()->Apply(tarno::bench::iterations<3>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopStarts)->UseManualTime()->Apply(tarno::bench::iterations<3>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DurableInserts)->UseManualTime()->Apply(tarno::bench::iterations<3>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanupRecords)->UseManualTime()->Apply(tarno::bench::iterations<3>)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (best_agent < 1e9 && best_sftp < 1e9) {
    std::cout << std::fixed << std::setprecision(3) << "1,000 receipted agent starts of 1 KiB uploads: " << best_agent
              << " s; sftp -b of the same files over one connection: " << best_sftp
              << " s; ratio (agent / sftp): " << best_agent / best_sftp << "\n";
    if (best_desktop < 1e9)
      std::cout << "the desktop's transfers.start of the same files: " << best_desktop
                << " s (agent / desktop: " << best_agent / best_desktop << ")\n";
    if (best_durable < 1e9)
      std::cout << "1,000 bare durable one-row transactions on this disk: " << best_durable
                << " s (agent / durable: " << best_agent / best_durable
                << "; sftp / durable: " << best_sftp / best_durable << ")\n";
    if (best_records < 1e9)
      std::cout << "1,000 uploads' cleanup records written, synced and removed, three at a time: " << best_records
                << " s (agent / records: " << best_agent / best_records
                << "; sftp / records: " << best_sftp / best_records << ")\n";
  }
  benchmark::Shutdown();
  return 0;
}
