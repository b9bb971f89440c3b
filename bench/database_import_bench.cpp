// CSV import of 100,000 rows into PostgreSQL through the real tarnod's
// control socket (database.rows.import, 20 requests of 5,000 rows, each one
// COPY in its own transaction), beside `psql -c "\copy t from ... csv"` of
// the same rows in one file, against the same server in the same run. The
// table is emptied before every round, outside the timing. Rows per second
// and the ratio are printed at the end. Needs root (the server runs as
// `nobody`).
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/postgres.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarno/text/base64.hpp"
#include "postgres_bench_support.hpp"
#include "tarnod_bench_support.hpp"
#include "time_ratio_reporter.hpp"

namespace {

using nlohmann::json;
namespace testing = tarno::testing;

constexpr const char* kPassword = "bench-import-password";
constexpr int kRows = 100'000;
constexpr int kPerRequest = 5'000;

std::string row(int i) {
  return std::to_string(i) + ",\"name " + std::to_string(i) + ", \"\"quoted\"\"\"," + std::to_string(i % 977) + "\n";
}

struct World : tarno::bench::PostgresDaemon {
  std::string session;
  std::vector<std::string> parts;  // Base64 CSV of each request
  std::string file;

  World() { start(); }

  void start() {
    if (!start_with_profile(kPassword, "CREATE TABLE t(id integer PRIMARY KEY, name text, score integer)")) return;
    session = open_session();
    if (session.empty()) return;
    const std::string header = "id,name,score\n";
    std::string all = header;
    for (int first = 1; first <= kRows; first += kPerRequest) {
      std::string csv = header;
      for (int i = first; i < first + kPerRequest; ++i) csv += row(i);
      all += csv.substr(header.size());
      parts.push_back(tarno::text::base64::encode(csv));
    }
    file = (dir / "rows.csv").string();
    std::ofstream(file, std::ios::binary) << all;
  }

  bool empty_table() const { return pg->sql("TRUNCATE t"); }

  bool through_tarnod() {
    for (const auto& csv : parts) {
      auto done = daemon->call("database.rows.import",
                               json{{"id", session}, {"schema", "public"}, {"table", "t"}, {"csv", csv}});
      if (!done || !done->contains("result") || (*done)["result"] != kPerRequest) return false;
    }
    return true;
  }

  bool through_psql() const {
    const std::string command = std::string("PGPASSWORD=") + kPassword + " psql -h 127.0.0.1 -p " +
                                std::to_string(pg->port()) + " -U postgres -d postgres -v ON_ERROR_STOP=1 -qc " +
                                "\"\\\\copy t from '" + file + "' csv header\" >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
};

World& world() {
  static World w;
  return w;
}

template <class F>
void rounds(benchmark::State& state, F one) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    const bool emptied = w.empty_table();
    state.ResumeTiming();
    if (!emptied || !one(w)) return state.SkipWithError("a round failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_TarnodImport(benchmark::State& state) {
  rounds(state, [](World& w) { return w.through_tarnod(); });
}
void BM_PsqlCopy(benchmark::State& state) {
  rounds(state, [](World& w) { return w.through_psql(); });
}
BENCHMARK(BM_TarnodImport)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_PsqlCopy)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tarno::bench::TimeRatioReporter reporter(
      "BM_TarnodImport", "BM_PsqlCopy", [](std::ostream& out, double ours, double theirs) {
        out << std::fixed << std::setprecision(0) << "CSV import of " << kRows << " rows: tarnod database.rows.import "
            << kRows / ours << " rows/s, psql \\copy " << kRows / theirs << " rows/s, " << std::setprecision(2)
            << "rate tarnod / psql = " << theirs / ours << "\n";
      });
  return tarno::bench::run_benchmarks(argc, argv, reporter);
}
