// Agents' reads through the MCP endpoint beside the desktop's reads of the
// same host over tarnod.sock, in one run of the real tarnod: wrk POSTs
// tools/call tarno_call hosts.get on 32 connections, and 32 control
// connections with the admin token each send hosts.list one after another.
// Each side reports requests per second and p99 latency; the summary gives
// the MCP rate as a share of the control socket's, and beside it the most a
// bare SQLite connection commits of the records those calls write. The daemon is the tarnod
// built beside this program (or $TARNOD); wrk comes from Debian.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "bare_store.hpp"
#include "flags.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kConnections = 32;
constexpr int kSeconds = 5;

fs::path tarnod() {
  if (const char* given = std::getenv("TARNOD")) return given;
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "daemon" / "tarnod";
}

struct Figures {
  double rate = 0;
  double p99_ms = 0;
};

// wrk's "Requests/sec:" and the 99% line of --latency, in milliseconds.
std::optional<Figures> run_wrk(const fs::path& script, const std::string& url, std::string& output) {
  const std::string command = "wrk -t4 -c" + std::to_string(kConnections) + " -d" + std::to_string(kSeconds) +
                              "s --latency -s '" + script.string() + "' '" + url + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  if (::pclose(pipe) != 0) return std::nullopt;
  if (output.find("Non-2xx") != std::string::npos) return std::nullopt;
  std::smatch m;
  Figures f;
  if (!std::regex_search(output, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::nullopt;
  f.rate = std::stod(m[1]);
  if (!std::regex_search(output, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) return std::nullopt;
  f.p99_ms = std::stod(m[1]) * (m[2] == "us" ? 1e-3 : m[2] == "s" ? 1e3 : 1.0);
  return f;
}

std::optional<Figures> run_control(const tarno::testing::Daemon& daemon) {
  std::atomic<bool> failed{false};
  std::vector<std::vector<double>> latencies(kConnections);
  const auto until = Clock::now() + std::chrono::seconds(kSeconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      auto client = daemon.connect();
      if (!client) {
        failed = true;
        return;
      }
      while (Clock::now() < until) {
        const auto began = Clock::now();
        auto reply = client->call("hosts.list", json::object(), daemon.admin_token());
        if (!reply || !reply->contains("result")) {
          failed = true;
          return;
        }
        latencies[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) return std::nullopt;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) return std::nullopt;
  std::sort(all.begin(), all.end());
  return Figures{static_cast<double>(all.size()) / kSeconds, all[all.size() * 99 / 100]};
}

// The most records a second the audit's one writer could commit: a bare
// connection with the store's pragmas for log records, on a file of the
// store's schema that holds the kept records, commits them in batches of
// one per connection, the fullest a commit can be when each connection's
// call waits for its own record. The store checkpoints on a thread of its
// own, so the bare connection's log is checkpointed outside the timing.
std::optional<double> bare_writer_rate(const fs::path& dir, std::string& error) {
  constexpr int kCommits = 100;
  tarno::bench::AuditRecords records("hosts.get");
  tarno::bench::BareStore bare(dir / "bare-audit.sqlite", tarno::bench::AuditRecords::kReuseOldest,
                               "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;", "BEGIN IMMEDIATE");
  if (!bare.error().empty() || !bare.exec(records.fill())) {
    error = bare.error();
    return std::nullopt;
  }
  Clock::duration timed{};
  std::uint64_t committed = 0;
  while (timed < std::chrono::seconds(2)) {
    const auto began = Clock::now();
    for (int i = 0; i < kCommits; ++i) {
      if (!bare.run_each(kConnections, [&](sqlite3_stmt* stmt, int) { records.bind(stmt); })) {
        error = bare.error();
        return std::nullopt;
      }
    }
    timed += Clock::now() - began;
    committed += kCommits * kConnections;
    if (!bare.exec("PRAGMA wal_checkpoint(TRUNCATE)")) {
      error = bare.error();
      return std::nullopt;
    }
  }
  return static_cast<double>(committed) / std::chrono::duration<double>(timed).count();
}

void BM_McpHostsGetBesideControl(benchmark::State& state) {
  tarno::testing::TempDir dir;
  auto started = tarno::testing::Daemon::start({tarnod(), dir / "data", dir.path(), {}});
  if (!started) return state.SkipWithError(("cannot start tarnod: " + started.error()).c_str());
  auto& daemon = *started;
  auto result = [&](std::string_view method, const json& params) {
    auto reply = daemon.call(method, params);
    return reply && reply->contains("result") ? (*reply)["result"] : json();
  };
  result("settings.update", {{"mcp_enabled", true}});
  const json host = result("hosts.save", {{"host",
                                           {{"id", ""},
                                            {"name", "bench"},
                                            {"address", "127.0.0.1"},
                                            {"port", 22},
                                            {"username", "root"},
                                            {"auth", "agent"}}}});
  const std::string host_id = host.value("id", "");
  const json grant =
      result("grants.save",
             {{"grant", {{"id", ""}, {"name", "bench"}, {"hosts", {host_id}}, {"capabilities", {"profiles.manage"}}}}});
  std::string url;
  for (int i = 0; i < 100 && url.empty(); ++i) {
    const json status = result("mcp.http_status", json::object());
    if (status.value("state", "") == "listening") url = status.value("url", "");
    std::this_thread::sleep_for(50ms);
  }
  if (host_id.empty() || !grant.contains("token") || url.empty()) return state.SkipWithError("setting up MCP failed");

  const json body = {
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "tools/call"},
      {"params", {{"name", "tarno_call"}, {"arguments", {{"action", "hosts.get"}, {"arguments", {{"id", host_id}}}}}}}};
  // A call that reaches no audited method: what the endpoint costs without
  // the audit record every agent call of a core method writes.
  const json discover = {{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"method", "tools/call"},
                         {"params", {{"name", "tarno_discover"}, {"arguments", json::object()}}}};
  auto write_script = [&](const fs::path& path, const json& request) {
    std::ofstream lua(path);
    lua << "wrk.method = \"POST\"\n"
        << "wrk.body = " << json(request.dump()).dump() << "\n"
        << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
        << "wrk.headers[\"Accept\"] = \"application/json, text/event-stream\"\n"
        << "wrk.headers[\"Authorization\"] = \"Bearer " << grant["token"].get<std::string>() << "\"\n";
  };
  const fs::path script = dir / "post.lua";
  const fs::path discover_script = dir / "discover.lua";
  write_script(script, body);
  write_script(discover_script, discover);

  std::optional<Figures> mcp, unaudited, control;
  std::optional<double> bare;
  std::string output, discover_output, bare_error;
  for (auto _ : state) {
    output.clear();
    mcp = run_wrk(script, url, output);
    // The requests of closed connections finish before the next run, so
    // that none of them holds a permit of it.
    std::this_thread::sleep_for(2s);
    unaudited = run_wrk(discover_script, url, discover_output);
    control = run_control(daemon);
    bare = bare_writer_rate(dir.path(), bare_error);
  }
  if (!mcp) return state.SkipWithError(("wrk failed:\n" + output).c_str());
  if (!control) return state.SkipWithError("the control-socket run failed");
  if (!unaudited) return state.SkipWithError(("wrk failed:\n" + discover_output).c_str());
  if (!bare) return state.SkipWithError(("the bare writer failed: " + bare_error).c_str());
  state.counters["mcp_per_s"] = mcp->rate;
  state.counters["mcp_p99_ms"] = mcp->p99_ms;
  state.counters["control_per_s"] = control->rate;
  state.counters["control_p99_ms"] = control->p99_ms;
  state.counters["ratio"] = mcp->rate / control->rate;
  state.counters["bare_writer_per_s"] = *bare;
  std::printf(
      "MCP tarno_call hosts.get over HTTP, %d connections: %.0f per second, p99 %.2f ms\n"
      "control hosts.list over tarnod.sock, %d connections: %.0f per second, p99 %.2f ms\n"
      "MCP rate / control rate = %.2f\n"
      "MCP tarno_discover (no audited core call), %d connections: %.0f per second, p99 %.2f ms, %.2f of control\n"
      "the audit record's bare writer, batches of %d: %.0f records per second, %.2f of control; MCP %.2f of it\n",
      kConnections, mcp->rate, mcp->p99_ms, kConnections, control->rate, control->p99_ms, mcp->rate / control->rate,
      kConnections, unaudited->rate, unaudited->p99_ms, unaudited->rate / control->rate, kConnections, *bare,
      *bare / control->rate, mcp->rate / *bare);
  daemon.stop();
}

BENCHMARK(BM_McpHostsGetBesideControl)->Apply(tarno::bench::iterations<1>)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
