// A database session opened (connect, authentication, `SELECT 1`) and
// closed per iteration through the real tarnod's control socket, beside the
// servers' own clients running the same query (`psql -c 'SELECT 1'`,
// `mariadb -e 'SELECT 1'`, each a fresh process and connection) against the
// same PostgreSQL and MariaDB servers on loopback in the same run. MariaDB
// is reached with TLS verified against a CA the run makes, by both sides;
// PostgreSQL in plain text by both. Beside them, the least a MariaDB open
// can be: Connector/C alone in this process, connecting with the daemon's
// TLS settings, running `SELECT 1` and closing. The rounds per second and
// their ratios are printed at the end. Needs root (the servers run as
// `nobody`).
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <mysql.h>
#include <nlohmann/json.hpp>

#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/mariadb.hpp"
#include "tarno/testing/postgres.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarno/testing/test_ca.hpp"
#include "tarnod_bench_support.hpp"
#include "flags.hpp"
#include "time_ratio_reporter.hpp"

namespace {

using nlohmann::json;
namespace testing = tarno::testing;

constexpr const char* kPassword = "bench-db-password";

struct World {
  testing::TempDir dir;
  std::optional<testing::TestCa> ca;
  std::unique_ptr<testing::Postgres> pg;
  std::unique_ptr<testing::Mariadb> db;
  std::optional<testing::Daemon> daemon;
  std::string pg_id, my_id;
  std::string error;

  World() { start(); }

  void start() {
    auto made = testing::TestCa::create(dir.path(), "bench-ca");
    if (!made) return void(error = made.error());
    ca.emplace(std::move(*made));
    auto cert = ca->issue(dir.path(), "server");
    if (!cert) return void(error = cert.error());
    auto started_pg = testing::Postgres::start(kPassword);
    if (!started_pg) return void(error = started_pg.error());
    pg = std::move(*started_pg);
    auto started_db = testing::Mariadb::start(kPassword, *cert);
    if (!started_db) return void(error = started_db.error());
    db = std::move(*started_db);
    std::filesystem::create_directories(dir / "home");
    testing::DaemonOptions options{tarno::bench::tarnod(), dir / "data", dir / "home", {}};
    options.env.emplace_back("SSL_CERT_FILE", ca->root().string());
    auto started = testing::Daemon::start(options);
    if (!started) return void(error = started.error());
    daemon.emplace(std::move(*started));
    pg_id = save({{"name", "pg"},
                  {"engine", "postgresql"},
                  {"address", "127.0.0.1"},
                  {"port", pg->port()},
                  {"username", "postgres"},
                  {"database", "postgres"}});
    my_id = save({{"name", "my"},
                  {"engine", "mysql"},
                  {"address", "127.0.0.1"},
                  {"port", db->port()},
                  {"username", "tarno"},
                  {"database", "app"},
                  {"tls", true}});
  }

  std::string save(const json& profile) {
    auto saved = daemon->call("database.profile.save", json{{"profile", profile}, {"password", kPassword}});
    if (!saved || !saved->contains("result")) {
      error = "database.profile.save failed";
      return "";
    }
    return (*saved)["result"].value("id", "");
  }

  // One open and close through tarnod; whether both succeeded.
  bool round(const std::string& id) {
    auto opened = daemon->call("database.open", json{{"profile_id", id}});
    if (!opened || !opened->contains("result")) return false;
    auto closed = daemon->call("database.close", json{{"id", (*opened)["result"]["id"]}});
    return closed && closed->contains("result");
  }
};

World& world() {
  static World w;
  return w;
}

bool quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

void run_rounds(benchmark::State& state, const std::function<bool()>& one) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  for (auto _ : state)
    if (!one()) return state.SkipWithError("a round failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_TarnodPostgres(benchmark::State& state) {
  run_rounds(state, [] { return world().round(world().pg_id); });
}
void BM_Psql(benchmark::State& state) {
  const std::string command = std::string("PGPASSWORD=") + kPassword + " psql -h 127.0.0.1 -p " +
                              std::to_string(world().pg ? world().pg->port() : 0) +
                              " -U postgres -d postgres -Atqc 'SELECT 1'";
  run_rounds(state, [&] { return quietly(command); });
}
void BM_TarnodMysql(benchmark::State& state) {
  run_rounds(state, [] { return world().round(world().my_id); });
}
void BM_MariadbClient(benchmark::State& state) {
  World& w = world();
  const std::string command =
      "mariadb --no-defaults -h 127.0.0.1 -P " + std::to_string(w.db ? w.db->port() : 0) + " -u tarno -p" + kPassword +
      " --ssl --ssl-verify-server-cert --ssl-ca=" + (w.ca ? w.ca->root().string() : "") + " app -e 'SELECT 1'";
  run_rounds(state, [&] { return quietly(command); });
}
BENCHMARK(BM_TarnodPostgres)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Psql)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_TarnodMysql)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_MariadbClient)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// A connect as the daemon's (TCP, TLS enforced and the server's certificate
// checked, the same versions and ciphers), `SELECT 1` and its row, then the
// close. The CA is one PEM, which takes no time to read.
bool connector_round(const World& w) {
  MYSQL* m = mysql_init(nullptr);
  if (!m) return false;
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  const my_bool on = 1;
  mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
  mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  const std::string root = w.ca->root().string();
  mysql_options(m, MYSQL_OPT_SSL_CA, root.c_str());
  mysql_options(m, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
  mysql_options(m, MYSQL_OPT_SSL_CIPHER, "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384");
  bool done = mysql_real_connect(m, "127.0.0.1", "tarno", kPassword, "app", static_cast<unsigned>(w.db->port()),
                                 nullptr, 0) != nullptr &&
              mysql_query(m, "SELECT 1") == 0;
  if (done) {
    MYSQL_RES* rows = mysql_store_result(m);
    done = rows != nullptr && mysql_fetch_row(rows) != nullptr;
    if (rows) mysql_free_result(rows);
  }
  mysql_close(m);
  return done;
}
void BM_ConnectorC(benchmark::State& state) {
  run_rounds(state, [] { return connector_round(world()); });
}
BENCHMARK(BM_ConnectorC)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The rounds per second of each pair and the ratio of their times.
  const auto rounds = [](std::string what, std::string reference) {
    return [what, reference](std::ostream& out, double ours, double theirs) {
      out << std::fixed << std::setprecision(1) << what << ": tarnod open+SELECT 1+close " << 1.0 / ours << "/s, "
          << reference << " 'SELECT 1' " << 1.0 / theirs << "/s, " << std::setprecision(2) << "time tarnod / "
          << reference << " = " << ours / theirs << "\n";
    };
  };
  tarno::bench::TimeRatioReporter reporter("BM_TarnodPostgres", "BM_Psql", rounds("PostgreSQL", "psql -c"));
  reporter.also("BM_TarnodMysql", "BM_MariadbClient", rounds("MariaDB   ", "mariadb -e"));
  reporter.also("BM_ConnectorC", "BM_MariadbClient", [](std::ostream& out, double alone, double client) {
    out << std::fixed << std::setprecision(1) << "MariaDB   : Connector/C alone, the same connect+SELECT 1+close "
        << 1.0 / alone << "/s, " << std::setprecision(2) << "time that / mariadb -e = " << alone / client << "\n";
  });
  reporter.also("BM_TarnodMysql", "BM_ConnectorC", [](std::ostream& out, double ours, double alone) {
    out << std::fixed << std::setprecision(2) << "MariaDB   : time tarnod / Connector/C alone = " << ours / alone
        << "\n";
  });
  return tarno::bench::run_benchmarks(argc, argv, reporter);
}
