// The pull transaction of a 10,000-host snapshot into a store of 10,000
// local hosts (half of the snapshot equal to the local records, a quarter
// edited elsewhere, a quarter new here; the quarter of local hosts it no
// longer lists goes, which keeps the store within its 10,000-host quota),
// beside Debian's sqlite3 tool running the same 10,000 upserts and 2,500
// deletions in one transaction on a copy of the store, in the same run. The tool's time includes starting its process;
// the medians of the rounds and their ratio are printed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../core/src/cloud/store/items.hpp"
#include "tarno/core/cloud/steps.hpp"
#include "tarno/json/write.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "flags.hpp"

namespace {

namespace fs = std::filesystem;
namespace cloud = tarno::core::cloud;
namespace sc = tarno::core::storage::cloud;
using tarno::json::Value;
using Clock = std::chrono::steady_clock;

// The splits below take a half, a quarter and a quarter of this, so it must stay divisible by 4:
// 10,000 gives the bounds 5,000, 7,500 and 12,500.
constexpr int kHosts = 10'000;

// Seconds per round, appended in pairs and only when both sides succeeded, so equal indexes belong
// to the same round.
std::vector<double> ours_rounds, tool_rounds;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes a copy, as sorting reorders it. Seven rounds give the fourth smallest, an even count the
// mean of the middle two, and none gives 0, which main reads as nothing to report.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Zero padding keeps each id at 36 characters plus the terminator: 42 ends in 000000000042.
std::string host_id(int i) {
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
  return id;
}

// Only the address varies for a given host, so it alone makes a record equal or edited.
Value host_json(int i, std::string_view address) {
  return Value{{"id", host_id(i)},   {"name", "host " + std::to_string(i)},
               {"address", address}, {"username", "deploy"},
               {"auth", "password"}, {"group", "fleet"}};
}

// The base and the snapshot both build their items here, so the same host and address give the
// same content on both sides.
cloud::Item host_item(int i, std::string_view address) {
  return cloud::Item{"hosts", host_id(i), tarno::json::to_value(*sc::portable_host(host_json(i, address))),
                     std::nullopt};
}

// Doubles single quotes, as SQL literals require: it's becomes 'it''s'.
std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Local hosts 0..9,999, all in the base; the snapshot lists 0..4,999
// unchanged, 5,000..7,499 edited elsewhere and 10,000..12,499 new.
struct Round {
  // Declared before the store, so it is destroyed after it.
  tarno::testing::TempDir dir;
  std::optional<tarno::core::storage::Store> store;
  cloud::Replica replica;
  cloud::Pulled pulled;
  std::string upserts;

  // The order matters: rows and base are written first, then the store is closed, copied and
  // reopened, so both sides start from the same data.
  bool make() {
    auto opened = tarno::core::storage::Store::open(dir / "tarno.sqlite");
    if (!opened) return false;
    store.emplace(std::move(*opened));
    std::vector<tarno::core::storage::Store::Change> rows;
    for (int i = 0; i < kHosts; ++i)
      rows.push_back(tarno::core::storage::Store::Change::put("hosts", host_id(i), host_json(i, "local.example")));
    if (!store->apply(rows)) return false;
    replica.account = cloud::Uuid::random();
    replica.cursor = 1;
    // Each base entry has the address of the stored row and version 1; the snapshot below uses
    // version 2.
    for (int i = 0; i < kHosts; ++i) {
      const auto item = host_item(i, "local.example");
      const auto id = cloud::item_id(item.kind, item.local_id);
      replica.base[id] = cloud::Change{id, 1, tarno::json::to_value(item)};
    }
    if (!store->write_replica(replica)) return false;
    pulled.from_snapshot = true;
    pulled.cursor = 2;
    upserts = "BEGIN;\n";
    // Feeds one host to both sides at once, so the pull and the script cover the same records.
    const auto add = [&](int i, std::string_view address, std::int64_t version) {
      const auto item = host_item(i, address);
      const auto id = cloud::item_id(item.kind, item.local_id);
      pulled.changes.push_back(cloud::Change{id, version, tarno::json::to_value(item)});
      upserts += "INSERT INTO metadata(kind,id,data) VALUES('hosts'," + sql_text(host_id(i)) + "," +
                 sql_text(tarno::json::write(host_json(i, address))) +
                 ") ON CONFLICT(kind,id) DO UPDATE SET data=excluded.data;\n";
    };
    for (int i = 0; i < kHosts / 2; ++i) add(i, "local.example", 2);
    for (int i = kHosts / 2; i < kHosts * 3 / 4; ++i) add(i, "elsewhere.example", 2);
    for (int i = kHosts; i < kHosts * 5 / 4; ++i) add(i, "new.example", 2);
    // These hosts are simply absent from the pulled changes, while the script has to delete them
    // by name.
    for (int i = kHosts * 3 / 4; i < kHosts; ++i)
      upserts += "DELETE FROM metadata WHERE kind='hosts' AND id=" + sql_text(host_id(i)) + ";\n";
    upserts += "COMMIT;\n";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // the tool reads it.
    std::ofstream(dir / "upserts.sql") << upserts;
    // Closed before the copy because only the main database file is copied; pages still in a
    // write-ahead log would be left out.
    store.reset();
    std::error_code ec;
    fs::copy_file(dir / "tarno.sqlite", dir / "copy.sqlite", ec);
    if (ec) return false;
    auto again = tarno::core::storage::Store::open(dir / "tarno.sqlite");
    if (!again) return false;
    store.emplace(std::move(*again));
    return true;
  }
};

void BM_PullBesideSqliteTool(benchmark::State& state) {
  if (std::system("command -v sqlite3 > /dev/null") != 0) return state.SkipWithError("sqlite3 is not installed");
  cloud::Key key;
  key.bytes.fill(7);
  // The side that goes first alternates, so neither one always gains from caches the other has
  // warmed.
  bool ours_first = true;
  for (auto _ : state) {
    // A pull changes the store, so each round builds a fresh pair, outside the timing.
    state.PauseTiming();
    Round round;
    if (!round.make()) return state.SkipWithError("the stores could not be made");
    const std::string command =
        "sqlite3 " + (round.dir / "copy.sqlite").string() + " < " + (round.dir / "upserts.sql").string();
    state.ResumeTiming();
    double ours = 0, tool = 0;
    auto run_ours = [&] {
      const auto start = Clock::now();
      auto applied = round.store->update_replica(round.replica, key, cloud::pull_step(round.pulled, key));
      // The clock stops here, which keeps the checks below out of the figure.
      ours = seconds_since(start);
      if (!applied) {
        std::fprintf(stderr, "pull: %s\n", applied.error().message().c_str());
        return false;
      }
      // The writes happened: a new host is there, a dropped one is gone.
      auto added = round.store->get_text("hosts", host_id(kHosts));
      auto dropped = round.store->get_text("hosts", host_id(kHosts - 1));
      // The outer test says the lookup worked, the inner one whether the row exists.
      return added && *added && dropped && !*dropped;
    };
    auto run_tool = [&] {
      const auto start = Clock::now();
      const bool ok = std::system(command.c_str()) == 0;
      tool = seconds_since(start);
      return ok;
    };
    const bool ok = ours_first ? run_ours() && run_tool() : run_tool() && run_ours();
    ours_first = !ours_first;
    // Leaves before either time is recorded, so a failed round adds to neither median.
    if (!ok) return state.SkipWithError("the pull or the tool failed");
    ours_rounds.push_back(ours);
    tool_rounds.push_back(tool);
    // Only the pull counts as benchmark time; the tool's figure appears in main's closing line.
    state.SetIterationTime(ours);
  }
}
BENCHMARK(BM_PullBesideSqliteTool)->UseManualTime()->Apply(tarno::bench::iterations<7>)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double ours = median(ours_rounds), tool = median(tool_rounds);
  // Both medians are 0 when no round finished, so this also guards the division. 30 ms against 10
  // ms prints a ratio of 3.00.
  if (ours > 0 && tool > 0)
    std::printf("pull of a 10,000-host snapshot: ours %.1f ms, sqlite3 upserts %.1f ms, ratio %.2f (target <= 4)\n",
                ours * 1e3, tool * 1e3, ours / tool);
  return 0;
}
