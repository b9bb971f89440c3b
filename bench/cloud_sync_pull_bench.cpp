// sync.now on a second Mac pulling 1,000 host edits made elsewhere (16
// pages of the change feed, one exchange) through the real tarnod and the
// mock sync service, beside curl fetching the same 16 pages over one
// connection and Debian's sqlite3 tool upserting their rows, one
// transaction per page, in the same run. The reference's time includes
// starting both processes; the medians and their ratio are printed at the
// end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../core/src/cloud/store/items.hpp"
#include "flags.hpp"
#include "tarno/core/cloud/item.hpp"
#include "tarno/json/write.hpp"
#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/mock_cloud.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarnod_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace cloud = tarno::core::cloud;
namespace sc = tarno::core::storage::cloud;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// 1,000 edits at 64 a page make 15 full pages and a last one of 40.
constexpr int kEdits = 1000;
constexpr int kPage = 64;
constexpr std::string_view kToken = "bench-token";

// One entry per round in seconds, added only when both sides succeeded, so the two lists stay the
// same length.
std::vector<double> ours_rounds, tool_rounds;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sorts its own copy, leaving the caller's order alone. An even count averages the middle two, so
// 1, 2, 3, 4 gives 2.5; an empty list gives 0, which main takes as no result.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The fixed 24 characters and 12 zero-padded digits fill 36 places, and the 37th is the NUL. The
// ids repeat in every round, so later rounds edit the same hosts.
std::string host_id(int i) {
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
  return id;
}

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'.
std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Each round puts fresh edits into the mock and writes the matching SQL and curl command, then
// times the daemon and the tools on them. The daemon, the mock and the copy live through all
// rounds, so after the first one both sides update existing rows.
void BM_SyncNowPullBesideCurlAndSqlite(benchmark::State& state) {
  if (std::system("command -v sqlite3 > /dev/null && command -v curl > /dev/null") != 0)
    return state.SkipWithError("sqlite3 or curl is not installed");
  tarno::testing::TempDir dir;
  auto started = tarno::testing::MockCloud::start({});
  if (!started) return state.SkipWithError(started.error().c_str());
  auto& mock = **started;
  mock.add_token(std::string(kToken));
  fs::create_directories(dir / "data");
  auto run = tarno::testing::Daemon::start({tarno::bench::tarnod(), dir / "data", dir.path(), {}});
  if (!run) return state.SkipWithError(run.error().c_str());
  const json params = {{"url", mock.base() + "/"}, {"token", kToken}, {"password", "bench vault password"}};
  // Enabled once before the loop, so its cost stays out of the measured rounds.
  auto enabled = run->call("sync.enable", params, std::chrono::seconds(120));
  if (!enabled || !enabled->contains("result")) return state.SkipWithError("sync.enable failed");
  // The reference store: a copy of the same table.
  const std::string copy = (dir / "copy.sqlite").string();
  // The upserts name ON CONFLICT(kind,id), which SQLite accepts only with a matching unique key
  // such as this primary key.
  if (std::system(("sqlite3 " + copy + " 'CREATE TABLE metadata(kind TEXT NOT NULL, id TEXT NOT NULL, " +
                   "data TEXT NOT NULL, PRIMARY KEY(kind,id));'")
                      .c_str()) != 0)
    return state.SkipWithError("sqlite3 could not make the copy");
  int round = 0;
  bool ours_first = true;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    // Read before the edits go in, so that curl's first page starts just ahead of them.
    const std::int64_t head = mock.head();
    std::string sql;
    for (int i = 0; i < kEdits; ++i) {
      // The round number in the address makes every record differ from the one put in the round
      // before.
      json host = {{"id", host_id(i)},
                   {"name", "host " + std::to_string(i)},
                   {"address", "h" + std::to_string(i) + ".round" + std::to_string(round) + ".example"},
                   {"username", "deploy"},
                   {"auth", "password"}};
      // The mock receives the portable form wrapped in an item, while the SQL below stores the
      // host JSON as built here.
      auto portable = sc::portable_host(tarno::json::Value::parse(host.dump()));
      if (!portable) return state.SkipWithError("host record");
      const cloud::Item item{"hosts", host_id(i), tarno::json::to_value(*portable), std::nullopt};
      mock.put_record(cloud::item_id("hosts", host_id(i)).text(), tarno::json::write(item));
      // Transactions open at 0, 64, 128 and so on and close at 63, 127 and so on. The test for the
      // last edit closes the short page, which ends at 999.
      if (i % kPage == 0) sql += "BEGIN;\n";
      sql += "INSERT INTO metadata(kind,id,data) VALUES('hosts'," + sql_text(host_id(i)) + "," + sql_text(host.dump()) +
             ") ON CONFLICT(kind,id) DO UPDATE SET data=excluded.data;\n";
      if (i % kPage == kPage - 1 || i == kEdits - 1) sql += "COMMIT;\n";
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before sqlite3 reads it.
    std::ofstream(dir / "upserts.sql") << sql;
    std::string curl = "curl -s --noproxy '*' -H 'Authorization: Bearer " + std::string(kToken) + "'";
    // Counts on each put moving the head by one. From a head of 1000 the pages start after 1000,
    // 1064 and so on up to 1960, which is 16 URLs.
    for (std::int64_t after = head; after < head + kEdits; after += kPage)
      curl += " '" + mock.base() + "/v1/changes?generation=" + mock.generation() +
              "&epoch=22222222-2222-4222-8222-222222222222&after=" + std::to_string(after) + "'";
    // The fetched pages are thrown away; sqlite3 reads the prepared SQL instead, and only if curl
    // succeeded.
    const std::string tool = curl + " > /dev/null && sqlite3 " + copy + " < " + (dir / "upserts.sql").string();
    state.ResumeTiming();
    double ours = 0, theirs = 0;
    auto run_ours = [&] {
      const auto start = Clock::now();
      auto got = run->call("sync.now", json::object(), std::chrono::seconds(120));
      ours = seconds_since(start);
      return got && got->contains("result");
    };
    auto run_tool = [&] {
      const auto start = Clock::now();
      const bool ok = std::system(tool.c_str()) == 0;
      theirs = seconds_since(start);
      return ok;
    };
    // The order alternates by round so that neither side always runs second. The && skips the
    // second run once the first has failed.
    const bool ok = ours_first ? run_ours() && run_tool() : run_tool() && run_ours();
    ours_first = !ours_first;
    if (!ok) return state.SkipWithError("sync.now or the reference failed");
    ours_rounds.push_back(ours);
    tool_rounds.push_back(theirs);
    // Only the daemon's time becomes the benchmark's own figure; the tools' time reaches the
    // output through tool_rounds.
    state.SetIterationTime(ours);
  }
  (void)run->stop();
}
BENCHMARK(BM_SyncNowPullBesideCurlAndSqlite)
    ->UseManualTime()
    ->Apply(tarno::bench::iterations<5>)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double ours = median(ours_rounds), tool = median(tool_rounds);
  // A median of 0 means no round finished, for example when a filter left the benchmark out, so
  // nothing is printed or divided. The ratio is ours over the tools', so 300 ms against 150 ms
  // prints 2.00 and lower is better.
  if (ours > 0 && tool > 0)
    std::printf("sync.now pulling 1,000 host edits: ours %.1f ms, curl + sqlite3 %.1f ms, ratio %.2f (target <= 3)\n",
                ours * 1e3, tool * 1e3, ours / tool);
  return 0;
}
