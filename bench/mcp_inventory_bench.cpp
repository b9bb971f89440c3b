// An agent's inventory search over 10,000 saved hosts: tarno_call
// resource.list with a query, one MCP request over loopback HTTP to the
// real tarnod (as an SDK client sends it), beside awk printing the matching
// Host names of an OpenSSH configuration of the same 10,000 hosts through
// `sort | head -n 6`, in the same run. Every page enumerates, filters,
// sorts and hashes the whole list. Prints the medians and tarnod / awk.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/core/storage/store.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarnod_bench_support.hpp"
#include "flags.hpp"
#include "rounds.hpp"
#include "mcp_bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kHosts = 10'000;
constexpr int kRounds = 30;
// Matches 50 hosts: odd numbers are named db, so these are db-00101, db-00103 and so on up to
// db-00199.
constexpr const char* kQuery = "db-001";

// 7 gives db-00007 and 8 gives web-00008. The zero padding to five digits makes name order equal
// number order within a prefix for all kHosts.
std::string host_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "%s-%05d", i % 2 ? "db" : "web", i);
  return name;
}

// Fills the store and the ssh_config from one loop, so both sides search the same hosts, then
// starts tarnod on that store. dir is declared before daemon and so is destroyed after it. On
// failure the constructor returns early with error set, and daemon may be empty.
struct Setup {
  tarno::testing::TempDir dir;
  std::optional<tarno::testing::Daemon> daemon;
  std::uint16_t port = 0;
  std::string token;
  std::string error;

  Setup() {
    const fs::path data = dir / "data";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    {
      // The enclosing block destroys the store and flushes config at its end, before tarnod starts
      // on the same data directory and before awk reads the file.
      auto store = tarno::core::storage::Store::open(data / "tarno.sqlite");
      if (!store) {
        error = "cannot create the store";
        return;
      }
      std::vector<std::pair<std::string, tarno::protocol::HostProfile>> hosts;
      std::ofstream config(dir / "ssh_config");
      for (int i = 0; i < kHosts; ++i) {
        tarno::protocol::HostProfile host;
        host.id = "host-" + std::to_string(i);
        host.name = host_name(i);
        host.address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        host.username = "ops";
        host.group = i % 3 ? "prod" : "stage";
        hosts.emplace_back(host.id, host);
        config << "Host " << host.name << "\n  HostName " << host.address << "\n  User ops\n  Port 22\n\n";
      }
      if (!store->put_many("hosts", hosts)) {
        error = "cannot save the hosts";
        return;
      }
    }
    auto run = tarno::testing::Daemon::start({tarno::bench::tarnod(), data, dir.path(), {}});
    if (!run) {
      error = "cannot start tarnod: " + run.error();
      return;
    }
    // Must come before the first call(), which dereferences daemon.
    daemon.emplace(std::move(*run));
    call("settings.update", {{"mcp_enabled", true}});
    // The grant lists no host and no capability; its reach comes from full_access.
    const json grant = call("grants.save", {{"grant",
                                             {{"id", ""},
                                              {"name", "bench"},
                                              {"hosts", json::array()},
                                              {"capabilities", json::array()},
                                              {"full_access", true}}}});
    // A failed call yields null, for which contains is false, so the token stays empty and the
    // check below reports it.
    token = grant.contains("result") ? grant["result"].value("token", "") : "";
    port = tarno::bench::mcp_port(*daemon);
    if (token.empty() || port == 0) error = "setting up MCP failed";
  }
  // A constructor that returned early still counts as finished, so this also runs when no daemon
  // was started.
  ~Setup() {
    if (daemon) daemon->stop();
  }
  // Returns the whole reply, with the payload under "result", or null when the call itself failed.
  json call(std::string_view method, const json& params) {
    auto got = daemon->call(method, params, std::chrono::seconds(30));
    return got ? *got : json();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Makes a new client from the port and token for each call, so rounds share no client object.
json tarno_call(const std::string& action, const json& arguments) {
  const auto& s = setup();
  return tarno::bench::McpClient{s.port, s.token}.call(action, arguments);
}

// In seconds, indexed by Path; main prints its summary only when both are above 0.
double medians[2] = {0, 0};
enum Path { tarnod, awk };

void measure(benchmark::State& state, Path path, bool (*once)()) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  if (!tarno::bench::time_rounds(state, kRounds, medians[path], once)) state.SkipWithError("a round failed");
}

// The first item must be db-00101, since 100 is even and named web-00100. This checks filter and
// order together, so a fast but wrong page fails the round. The page is printed, cut to 400 bytes,
// to show what came instead.
bool inventory_round() {
  const json page = tarno_call("resource.list", {{"query", kQuery}});
  const bool expected = page.is_object() && !page["items"].empty() && page["items"][0]["name"] == "db-00101";
  if (!expected) std::fprintf(stderr, "unexpected page: %s\n", page.dump().substr(0, 400).c_str());
  return expected;
}

bool awk_round() {
  auto& s = setup();
  // Comparing the whole first field with Host passes over the HostName lines. index looks for
  // plain text, not a pattern, in the lowercased name, so kQuery has to be lowercase itself.
  const std::string script = std::string("awk '$1 == \"Host\" && index(tolower($2), \"") + kQuery +
                             "\") { print $2 }' '" + (s.dir / "ssh_config").string() + "' | sort | head -n 6";
  // The shell returns the status of head, the last command of the pipeline; the names printed are
  // not compared.
  return tarno::testing::run_program({"/bin/sh", s.dir / "data", s.dir.path(), {}}, {"-c", script}).status == 0;
}

void BM_AwkSortHead(benchmark::State& state) { measure(state, awk, &awk_round); }
void BM_ResourceListQuery(benchmark::State& state) { measure(state, tarnod, &inventory_round); }

// Benchmarks run in the order they are registered, so awk goes first and its call to setup()
// builds the store and starts tarnod, ahead of its own rounds.
BENCHMARK(BM_AwkSortHead)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<1>)->UseManualTime();
BENCHMARK(BM_ResourceListQuery)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<1>)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Returns before any benchmark runs, so a mistyped flag does not cost the setup of 10,000 hosts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (medians[tarnod] > 0 && medians[awk] > 0)
    std::printf(
        "inventory search over %d hosts: tarno_call resource.list %.1f ms, awk | sort | head -n 6 %.1f ms (medians of "
        "%d); tarnod / awk %.2f\n",
        kHosts, medians[tarnod] * 1e3, medians[awk] * 1e3, kRounds, medians[tarnod] / medians[awk]);
  return 0;
}
