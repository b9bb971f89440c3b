// CSV import of 100,000 rows into PostgreSQL through the real tarnod's
// control socket (database.rows.import, 20 requests of 5,000 rows, each one
// COPY in its own transaction, all on one connection as the desktop sends
// them, their lines written before the timing), beside `psql -c "\copy t
// from ... csv"` of the same rows in one file, against the same server in
// the same run. The table is emptied before every round, outside the
// timing. Rows per second and the ratio are printed at the end. Beside them,
// two floors done by libpq alone in this process: the import's shape (each
// of the 20 parts on a connection of its own, in a transaction of its own),
// and every statement the imports send, in their order and with their
// bytes, so that what is left is the daemon's own work. Needs root (the
// server runs as `nobody`).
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

#include "tarno/core/database/catalog.hpp"
#include "tarno/core/database/rows.hpp"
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
namespace database = tarno::core::database;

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
  std::vector<std::string> csv_parts;   // the same CSV as it is
  std::vector<std::string> copy_parts;  // the COPY data the import makes of each
  std::string file;
  PGconn* kept = nullptr;  // the daemon's catalog reads have a kept connection
  std::string describe_sql;

  World() { start(); }
  ~World() {
    if (kept) PQfinish(kept);
  }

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
      auto parsed = database::desktop_database::parse_csv(csv, {"id", "name", "score"});
      if (!parsed) {
        error = "the CSV does not parse";
        return;
      }
      copy_parts.push_back(database::row_import::quoted_csv(parsed->second));
      csv_parts.push_back(std::move(csv));
    }
    file = (dir / "rows.csv").string();
    std::ofstream(file, std::ios::binary) << all;
    const auto engine = tarno::protocol::database::DatabaseEngine::postgresql;
    const auto& sql = database::catalog::CatalogSQL::for_engine(engine);
    describe_sql = sql.details("AND " + database::catalog::equals(engine, sql.schema_column, "public") + " AND " +
                               database::catalog::equals(engine, sql.name_column, "t"));
    kept = connect();
    if (PQstatus(kept) != CONNECTION_OK) error = "the kept connection did not open";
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

  PGconn* connect() const {
    const std::string port = std::to_string(pg->port());
    const char* keys[] = {"host", "port", "user", "dbname", "password", "sslmode", nullptr};
    const char* values[] = {"127.0.0.1", port.c_str(), "postgres", "postgres", kPassword, "disable", nullptr};
    return PQconnectdbParams(keys, values, 0);
  }

  static bool run(PGconn* conn, const char* sql, ExecStatusType wanted) {
    PGresult* r = PQexec(conn, sql);
    const bool ok = PQresultStatus(r) == wanted;
    PQclear(r);
    return ok;
  }

  // Sends the data of a COPY that has started, and reads its end.
  static bool copy(PGconn* conn, const std::string& data) {
    bool ok = PQputCopyData(conn, data.data(), static_cast<int>(data.size())) == 1 && PQputCopyEnd(conn, nullptr) == 1;
    if (ok) {
      PGresult* r = PQgetResult(conn);
      ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      while ((r = PQgetResult(conn)) != nullptr) PQclear(r);
    }
    return ok;
  }

  // One part as an import sends it: connect, BEGIN, COPY, COMMIT, close.
  bool one_connection(const std::string& csv) const {
    PGconn* conn = connect();
    bool ok = PQstatus(conn) == CONNECTION_OK && run(conn, "BEGIN", PGRES_COMMAND_OK) &&
              run(conn, "COPY public.t (id, name, score) FROM STDIN WITH (FORMAT csv, HEADER true)", PGRES_COPY_IN) &&
              copy(conn, csv);
    ok = ok && run(conn, "COMMIT", PGRES_COMMAND_OK);
    PQfinish(conn);
    return ok;
  }

  bool through_libpq() const {
    return std::all_of(csv_parts.begin(), csv_parts.end(), [this](const auto& csv) { return one_connection(csv); });
  }

  // Every statement an import sends, in its order and with its bytes: the
  // target described on the kept connection, then on a connection of its
  // own BEGIN, the lock, the check that the target is a table, the COPY of
  // the quoted rows and COMMIT. What the daemon adds beyond these is its
  // own work.
  bool one_import_statements(const std::string& data) const {
    PGresult* described = PQexec(kept, describe_sql.c_str());
    bool ok = PQresultStatus(described) == PGRES_TUPLES_OK && PQntuples(described) > 0;
    PQclear(described);
    if (!ok) return false;
    PGconn* conn = connect();
    const char* target = "\"public\".\"t\"";
    ok = PQstatus(conn) == CONNECTION_OK && run(conn, "BEGIN", PGRES_COMMAND_OK) &&
         run(conn, "LOCK TABLE ONLY \"public\".\"t\" IN ROW EXCLUSIVE MODE", PGRES_COMMAND_OK);
    if (ok) {
      PGresult* checked = PQexecParams(
          conn,
          "SELECT EXISTS (SELECT FROM pg_catalog.pg_class WHERE oid = pg_catalog.to_regclass($1) AND relkind = 'r')", 1,
          nullptr, &target, nullptr, nullptr, 0);
      ok = PQresultStatus(checked) == PGRES_TUPLES_OK && std::string_view(PQgetvalue(checked, 0, 0)) == "t";
      PQclear(checked);
    }
    ok = ok &&
         run(conn, "COPY \"public\".\"t\" (\"id\", \"name\", \"score\") FROM STDIN WITH (FORMAT CSV, ENCODING 'UTF8')",
             PGRES_COPY_IN) &&
         copy(conn, data) && run(conn, "COMMIT", PGRES_COMMAND_OK);
    PQfinish(conn);
    return ok;
  }

  bool through_import_statements() const {
    return std::all_of(copy_parts.begin(), copy_parts.end(),
                       [this](const auto& data) { return one_import_statements(data); });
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
void BM_LibpqImportStatements(benchmark::State& state) {
  rounds(state, [](World& w) { return w.through_import_statements(); });
}
BENCHMARK(BM_TarnodImport)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_PsqlCopy)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_LibpqPerImport)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_LibpqImportStatements)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

// The three one after another in each round, so that the ratios of a round
// are taken within a second or two of each other: on a machine whose pace
// drifts, the three runs above can be tens of seconds apart.
constexpr int kAlternatingRounds = 9;
struct Alternation {
  std::vector<double> ours_to_psql, floor_to_psql, ours_to_floor, statements_to_psql, ours_to_statements;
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
      const double statements = timed([&w] { return w.through_import_statements(); });
      if (ours <= 0 || psql <= 0 || floor <= 0 || statements <= 0) return state.SkipWithError("a round failed");
      a.ours_to_psql.push_back(psql / ours);
      a.floor_to_psql.push_back(psql / floor);
      a.ours_to_floor.push_back(floor / ours);
      a.statements_to_psql.push_back(psql / statements);
      a.ours_to_statements.push_back(statements / ours);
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
  line("rate the import's statements by libpq / psql", alternation->statements_to_psql);
  line("rate tarnod / the import's statements by libpq", alternation->ours_to_statements);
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
  reporter.also("BM_LibpqImportStatements", "BM_PsqlCopy", [](std::ostream& out, double statements, double theirs) {
    out << std::fixed << std::setprecision(0) << "every statement of the 20 imports by libpq alone (the describe, "
        << "the lock, the check, the COPY of the same bytes): " << kRows / statements << " rows/s, "
        << std::setprecision(2) << "rate that / psql = " << theirs / statements << "\n";
  });
  reporter.also("BM_TarnodImport", "BM_LibpqImportStatements", [](std::ostream& out, double ours, double statements) {
    out << std::fixed << std::setprecision(2) << "rate tarnod / the same statements by libpq = " << statements / ours
        << "\n";
  });
  const int status = tarno::bench::run_benchmarks(argc, argv, reporter);
  print_alternation();
  return status;
}
