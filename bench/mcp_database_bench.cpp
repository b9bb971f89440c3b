// An agent's first page of a query end to end: tarno_call
// database.query.start of a 2,000-row SELECT, tarno_wait on database_query
// until it has ended, and tarno_call database.query.rows of 20 rows, each
// an MCP request over loopback HTTP to the real tarnod, beside `psql -c` of
// the same SELECT with its output discarded, against the same PostgreSQL on
// loopback in the same run. Prints the median of 30 rounds of each and
// tarnod / psql. Needs root (the server runs as `nobody`).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/postgres.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "postgres_bench_support.hpp"
#include "tarnod_bench_support.hpp"
#include "flags.hpp"
#include "rounds.hpp"
#include "mcp_bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;
namespace testing = tarno::testing;
using namespace std::chrono_literals;

// Times how soon an agent holds the first rows of a query, against psql fetching the whole result.
// World brings up the server and the daemon, switches MCP on, saves a grant and opens one database
// session that all agent rounds share. measure runs either of World's two round functions through
// time_rounds and stores the median, the agent's at index 0 and psql's at 1, and main prints both
// with their ratio.
constexpr int kRounds = 30;
constexpr const char* kPassword = "bench-agent-db-password";
// psql_once puts this text between double quotes in a shell command, so it must not contain a
// double quote, a dollar sign or a backquote.
constexpr const char* kSql =
    "SELECT i AS id, 'row ' || i AS label, md5(i::text) AS digest FROM generate_series(1, 2000) i";

// An empty error means ready; measure checks it before any round.
struct World : tarno::bench::PostgresDaemon {
  std::uint16_t port = 0;
  std::string token, session;

  World() { start(); }

  // The order matters: the token and the port must both be in place before tool() can make a call,
  // and the session comes from such a call.
  void start() {
    if (!start_with_profile(kPassword)) return;
    const std::string& profile = profile_id;
    (void)daemon->call("settings.update", json{{"mcp_enabled", true}});
    // The grant names this one profile and the read capability alone, which is what opening the
    // database and running a SELECT here are done under.
    auto grant = daemon->call("grants.save", json{{"grant",
                                                   {{"id", ""},
                                                    {"name", "bench"},
                                                    {"hosts", {"database:" + profile}},
                                                    {"capabilities", {"database.read"}}}}});
    // Casting the assignment to void lets a void function set the error and leave in one
    // statement.
    if (!grant || !grant->contains("result")) return void(error = "grants.save failed");
    token = (*grant)["result"].value("token", "");
    port = tarno::bench::mcp_port(*daemon);
    if (port == 0) return void(error = "MCP is not listening");
    const json opened = tool("tarno_call", {{"action", "database.open"}, {"arguments", {{"profile_id", profile}}}});
    if (!opened.is_object() || !opened.contains("id")) return void(error = "database.open through MCP failed");
    // Opened once, outside the rounds, so connecting to the database is not part of the agent's
    // time.
    session = opened["id"];
  }

  // Builds a client from the current port and token for one request. A failure of any kind comes
  // back as null, which is why callers test is_object() first.
  json tool(const std::string& name, const json& arguments) const {
    return tarno::bench::McpClient{port, token}.tool(name, arguments);
  }

  bool agent_once() const {
    const json started =
        tool("tarno_call", {{"action", "database.query.start"}, {"arguments", {{"id", session}, {"sql", kSql}}}});
    if (!started.is_object() || !started.contains("id")) return false;
    const std::string query = started["id"];
    // At most 100 waits of up to 5 seconds each. Any state but "running" ends the loop, a missing
    // one included; whether the query succeeded is then judged by the page of rows.
    for (int pass = 0; pass < 100; ++pass) {
      const json waited = tool(
          "tarno_wait", {{"kind", "database_query"}, {"id", query}, {"session_id", session}, {"timeout_ms", 5000}});
      if (!waited.is_object()) return false;
      if (waited.value("state", "") != "running") break;
    }
    const json page = tool("tarno_call", {{"action", "database.query.rows"},
                                          {"arguments", {{"id", session}, {"query_id", query}, {"limit", 20}}}});
    // Kept in a variable so that the query is released whether or not the page was right. With a
    // limit of 20 on 2,000 rows, a good page has exactly 20.
    const bool ok = page.is_object() && page["rows"].size() == 20;
    (void)tool("tarno_call",
               {{"action", "database.query.release"}, {"arguments", {{"id", session}, {"query_id", query}}}});
    return ok;
  }

  bool psql_once() const {
    // The password goes in through the environment so that psql does not prompt. A round here
    // starts a process and logs in anew, unlike the agent's, which reuses its session.
    const std::string command = std::string("PGPASSWORD=") + kPassword + " psql -h 127.0.0.1 -p " +
                                std::to_string(pg->port()) + " -U postgres -d postgres -c \"" + kSql +
                                "\" >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
};

// Created by the first benchmark that asks for it, then shared, so the servers start once for
// both.
World& world() {
  static World w;
  return w;
}

double medians[2] = {0, 0};

// once points to a const member function of World, so both sides go through the same timing code;
// side chooses the slot of the median.
void measure(benchmark::State& state, int side, bool (World::*once)() const) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  if (!tarno::bench::time_rounds(state, kRounds, medians[side], [&] { return (w.*once)(); }))
    state.SkipWithError("a round failed");
}

// The index must agree with main, which prints medians[0] as tarnod's and divides it by
// medians[1].
void BM_PsqlSelect(benchmark::State& state) { measure(state, 1, &World::psql_once); }
void BM_AgentFirstPageThroughMcp(benchmark::State& state) { measure(state, 0, &World::agent_once); }

// A single iteration, since time_rounds repeats the work kRounds times itself.
BENCHMARK(BM_PsqlSelect)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<1>)->UseManualTime();
BENCHMARK(BM_AgentFirstPageThroughMcp)
    ->Unit(benchmark::kMillisecond)
    ->Apply(tarno::bench::iterations<1>)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both must have been measured; this also keeps the division away from zero. A ratio of 2.00
  // means the agent's page took twice as long as psql.
  if (medians[0] > 0 && medians[1] > 0)
    std::printf(
        "first 20-row page of a 2,000-row SELECT: query.start + tarno_wait + query.rows %.1f ms, psql -c %.1f ms "
        "(medians of %d); tarnod / psql %.2f\n",
        medians[0] * 1e3, medians[1] * 1e3, kRounds, medians[0] / medians[1]);
  return 0;
}
