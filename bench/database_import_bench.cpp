// CSV import of 100,000 rows into PostgreSQL through the real tarnod's
// control socket (database.rows.import, 20 requests of 5,000 rows, each one
// COPY in its own transaction, all on one connection as the desktop sends
// them, their lines written before the timing), beside `psql -c "\copy t from ... csv"` of
// the same rows in one file, against the same server in the same run. The
// table is emptied before every round, outside the timing. Rows per second
// and the ratio are printed at the end. Beside them, the import's own shape
// done by libpq alone in this process: each of the 20 parts on a connection
// of its own, in a transaction of its own, as an import runs, which is what
// the import costs before any of the daemon's work. Needs root (the server
// runs as `nobody`).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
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
  // The desktop's one connection, which its imports share.
  std::optional<testing::ControlClient> control;
  // Each request's whole line, written before the timing as its Base64
  // is: the test client's JSON writer takes about a millisecond for one,
  // which is not the daemon's work.
  std::vector<std::string> lines;
  std::vector<std::string> csv_parts;  // the same CSV as it is
  std::string file;

  World() { start(); }

  void start() {
    if (!start_with_profile(kPassword, "CREATE TABLE t(id integer PRIMARY KEY, name text, score integer)")) return;
    session = open_session();
    if (session.empty()) return;
    auto client = daemon->connect();
    if (!client) {
      error = "connecting to tarnod.sock failed";
      return;
    }
    control.emplace(std::move(*client));
    const std::string header = "id,name,score\n";
    std::string all = header;
    for (int first = 1; first <= kRows; first += kPerRequest) {
      std::string csv = header;
      for (int i = first; i < first + kPerRequest; ++i) csv += row(i);
      all += csv.substr(header.size());
      const json params = {
          {"id", session}, {"schema", "public"}, {"table", "t"}, {"csv", tarno::text::base64::encode(csv)}};
      const json request = {{"id", lines.size() + 1},
                            {"method", "database.rows.import"},
                            {"params", params},
                            {"token", daemon->admin_token()}};
      lines.push_back(request.dump() + "\n");
      csv_parts.push_back(std::move(csv));
    }
    file = (dir / "rows.csv").string();
    std::ofstream(file, std::ios::binary) << all;
  }

  bool empty_table() const { return pg->sql("TRUNCATE t"); }

  bool through_tarnod() {
    for (const auto& line : lines) {
      if (!control->send_raw(line)) return false;
      auto done = control->read_response();
      if (!done || !done->contains("result") || (*done)["result"] != kPerRequest) return false;
    }
    return true;
  }

  // One part as an import sends it: connect, BEGIN, COPY, COMMIT, close.
  bool one_connection(const std::string& csv) const {
    const std::string port = std::to_string(pg->port());
    const char* keys[] = {"host", "port", "user", "dbname", "password", "sslmode", nullptr};
    const char* values[] = {"127.0.0.1", port.c_str(), "postgres", "postgres", kPassword, "disable", nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 0);
    auto run = [conn](const char* sql, ExecStatusType wanted) {
      PGresult* r = PQexec(conn, sql);
      const bool ok = PQresultStatus(r) == wanted;
      PQclear(r);
      return ok;
    };
    bool ok = PQstatus(conn) == CONNECTION_OK && run("BEGIN", PGRES_COMMAND_OK) &&
              run("COPY public.t (id, name, score) FROM STDIN WITH (FORMAT csv, HEADER true)", PGRES_COPY_IN) &&
              PQputCopyData(conn, csv.data(), static_cast<int>(csv.size())) == 1 && PQputCopyEnd(conn, nullptr) == 1;
    if (ok) {
      PGresult* r = PQgetResult(conn);
      ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      while ((r = PQgetResult(conn)) != nullptr) PQclear(r);
    }
    ok = ok && run("COMMIT", PGRES_COMMAND_OK);
    PQfinish(conn);
    return ok;
  }

  bool through_libpq() const {
    for (const auto& csv : csv_parts)
      if (!one_connection(csv)) return false;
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
void BM_LibpqPerImport(benchmark::State& state) {
  rounds(state, [](World& w) { return w.through_libpq(); });
}
BENCHMARK(BM_TarnodImport)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_PsqlCopy)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_LibpqPerImport)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

// The three one after another in each round, so that the ratios of a round
// are taken within a second or two of each other: on a machine whose pace
// drifts, the three runs above can be tens of seconds apart.
constexpr int kAlternatingRounds = 9;
struct Alternation {
  std::vector<double> ours_to_psql, floor_to_psql, ours_to_floor;
};
std::optional<Alternation> alternation;

void BM_Alternating(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  using Clock = std::chrono::steady_clock;
  const auto timed = [&w](auto one) {
    if (!w.empty_table()) return -1.0;
    const auto began = Clock::now();
    if (!one()) return -1.0;
    return std::chrono::duration<double>(Clock::now() - began).count();
  };
  for (auto _ : state) {
    Alternation a;
    for (int i = 0; i < kAlternatingRounds; ++i) {
      const double ours = timed([&w] { return w.through_tarnod(); });
      const double psql = timed([&w] { return w.through_psql(); });
      const double floor = timed([&w] { return w.through_libpq(); });
      if (ours <= 0 || psql <= 0 || floor <= 0) return state.SkipWithError("a round failed");
      a.ours_to_psql.push_back(psql / ours);
      a.floor_to_psql.push_back(psql / floor);
      a.ours_to_floor.push_back(floor / ours);
    }
    alternation = std::move(a);
  }
}
BENCHMARK(BM_Alternating)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void print_alternation() {
  if (!alternation) return;
  const auto line = [](const char* what, const std::vector<double>& ratios) {
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    std::cout << std::fixed << std::setprecision(2) << what << ", rounds alternating: median "
              << sorted[sorted.size() / 2] << " (" << sorted.front() << "-" << sorted.back() << ")\n";
  };
  line("rate tarnod / psql", alternation->ours_to_psql);
  line("rate libpq alone / psql", alternation->floor_to_psql);
  line("rate tarnod / libpq alone", alternation->ours_to_floor);
}

}  // namespace

int main(int argc, char** argv) {
  tarno::bench::TimeRatioReporter reporter(
      "BM_TarnodImport", "BM_PsqlCopy", [](std::ostream& out, double ours, double theirs) {
        out << std::fixed << std::setprecision(0) << "CSV import of " << kRows << " rows: tarnod database.rows.import "
            << kRows / ours << " rows/s, psql \\copy " << kRows / theirs << " rows/s, " << std::setprecision(2)
            << "rate tarnod / psql = " << theirs / ours << "\n";
      });
  reporter.also("BM_LibpqPerImport", "BM_PsqlCopy", [](std::ostream& out, double floor, double theirs) {
    out << std::fixed << std::setprecision(0) << "the same 20 parts by libpq alone, each on its own connection "
        << "in its own transaction: " << kRows / floor << " rows/s, " << std::setprecision(2)
        << "rate that / psql = " << theirs / floor << "\n";
  });
  reporter.also("BM_TarnodImport", "BM_LibpqPerImport", [](std::ostream& out, double ours, double floor) {
    out << std::fixed << std::setprecision(2) << "rate tarnod / libpq alone, the same 20 connections = " << floor / ours
        << "\n";
  });
  const int status = tarno::bench::run_benchmarks(argc, argv, reporter);
  print_alternation();
  return status;
}
