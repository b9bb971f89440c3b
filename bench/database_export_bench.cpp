// The CSV export of a million rows from PostgreSQL through the real
// tarnod's control socket (database.query.export, polled until the file is
// published), beside `psql -c "\copy (...) to ... csv"` writing the same
// rows from the same server on loopback in the same run. Both figures are
// MB/s of the file written; the ratio is printed at the end. Needs root
// (the server runs as `nobody`).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/postgres.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "postgres_bench_support.hpp"
#include "tarnod_bench_support.hpp"
#include "flags.hpp"
#include "time_ratio_reporter.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace testing = tarno::testing;

constexpr const char* kPassword = "bench-export-password";
// The text goes unescaped into a double-quoted shell argument in psql_once(), so it must stay on
// one line and free of double quotes, dollar signs and backticks; its single quotes pass through
// as they are.
constexpr const char* kSql =
    "SELECT i AS id, 'row ' || i AS label, md5(i::text) AS digest, now() AS at FROM generate_series(1, 1000000) i";

// Construction does the whole setup, and a failed step leaves the object half built. run()
// therefore looks at `error` before it calls either export method.
struct World : tarno::bench::PostgresDaemon {
  std::string session;
  // Shared by both export methods, so no two rounds get the same file name: export-0.csv, then
  // export-1.csv, whichever side asks.
  int round = 0;

  World() { start(); }

  void start() {
    if (!start_with_profile(kPassword)) return;
    // One session serves every tarnod export, so opening it is not in the timing, while each psql
    // round includes a new process and its connection.
    session = open_session();
    if (session.empty()) return;
  }

  fs::path next_path() { return dir / ("export-" + std::to_string(round++) + ".csv"); }

  // One export through tarnod; the file's size, or 0.
  std::uintmax_t export_once() {
    const fs::path path = next_path();
    auto started = daemon->call("database.query.export", json{{"id", session}, {"sql", kSql}, {"path", path}});
    if (!started || !started->contains("result")) return 0;
    const std::string query = (*started)["result"]["id"];
    // Starting as "running" forces at least one poll. Any other status ends the loop, and the
    // release is sent before the status is judged, so a query that failed is released too.
    std::string status = "running";
    while (status == "running") {
      // The pause is part of the measured time: a finished export can go unnoticed for about 2 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto polled = daemon->call("database.query.poll", json{{"id", session}, {"query_id", query}});
      if (!polled || !polled->contains("result")) return 0;
      status = (*polled)["result"]["status"];
    }
    (void)daemon->call("database.query.release", json{{"id", session}, {"query_id", query}});
    if (status != "done") return 0;
    const auto size = fs::file_size(path);
    fs::remove(path);
    return size;
  }

  std::uintmax_t psql_once() {
    const fs::path path = next_path();
    // \copy makes psql itself write the file, so the server's user needs no access to the
    // directory. The shell keeps the backslash, as it stands before a plain letter inside double
    // quotes.
    const std::string command = std::string("PGPASSWORD=") + kPassword + " psql -h 127.0.0.1 -p " +
                                std::to_string(pg->port()) + " -U postgres -d postgres -Atqc \"\\copy (" + kSql +
                                ") to '" + path.string() + "' csv header\" >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return 0;
    const auto size = fs::file_size(path);
    fs::remove(path);
    return size;
  }
};

World& world() {
  static World w;
  return w;
}

void run(benchmark::State& state, std::uintmax_t (World::*once)()) {
  // The first call builds the World, here ahead of the timed loop.
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    const auto size = (w.*once)();
    // Zero can stand for failure because a good export has a million rows and is never empty.
    if (size == 0) return state.SkipWithError("an export failed");
    bytes += size;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_TarnodCsvExport(benchmark::State& state) { run(state, &World::export_once); }
void BM_PsqlCopyCsv(benchmark::State& state) { run(state, &World::psql_once); }
// Real time matters here: the work happens in other processes, whose CPU time is not this one's.
// The two sides are registered in turn, so each has run once before the pair that gets reported.
BENCHMARK(BM_TarnodCsvExport)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<5>)->UseRealTime();
BENCHMARK(BM_PsqlCopyCsv)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<5>)->UseRealTime();
BENCHMARK(BM_TarnodCsvExport)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<5>)->UseRealTime();
BENCHMARK(BM_PsqlCopyCsv)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<5>)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // MB/s of each side (the last run of each) and their ratio.
  tarno::bench::TimeRatioReporter reporter;
  reporter.also_figures("BM_TarnodCsvExport", "BM_PsqlCopyCsv",
                        [](std::ostream& out, const tarno::bench::Figures& ours, const tarno::bench::Figures& psql) {
                          // Megabytes are decimal. The ratio compares bytes, not rows: 120 MB
                          // against 100 MB, both in 2 s, gives 60 / 50 = 1.20 at equal times,
                          // hence the seconds printed beside it.
                          const double a = ours.counter("bytes_per_second") / 1e6,
                                       b = psql.counter("bytes_per_second") / 1e6;
                          out << std::fixed << std::setprecision(1) << "CSV export of 1,000,000 rows: tarnod " << a
                              << " MB/s, psql \\copy ... csv " << b << " MB/s, ratio " << std::setprecision(2) << a / b
                              << "; per million rows " << ours.seconds << " s vs " << psql.seconds
                              << " s (our file quotes every value, psql's does not)\n";
                        });
  return tarno::bench::run_benchmarks(argc, argv, reporter);
}
