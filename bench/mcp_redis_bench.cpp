// An agent's read of a 1 KiB Redis string end to end: tarno_call
// redis.string.read, each an MCP request over loopback HTTP to the real
// tarnod and through its Redis session, beside `redis-cli GET` of the same
// key on the same loopback redis-server, in the same run. Prints the median
// of 200 rounds of each and tarnod / redis-cli. Needs redis-server and
// redis-cli.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "mcp_bench_support.hpp"
#include "redis_bench_support.hpp"
#include "tarno/testing/redis_server.hpp"
#include "tarno/text/base64.hpp"
#include "flags.hpp"
#include "rounds.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kRounds = 200;
const std::string kValue(1024, 'v');

struct World : tarno::bench::RedisWorld {
  tarno::bench::McpClient mcp;
  std::string agent_session;

  World() : RedisWorld({}, tarno::testing::RedisServer::resp({"SET", "page", kValue})) {
    if (!error.empty()) return;
    auto profiles = call("redis.profile.list", json::object());
    if (!profiles || profiles->empty()) return;
    const std::string profile = (*profiles)[0]["id"];
    if (!call("settings.update", {{"mcp_enabled", true}})) return;
    auto grant =
        call("grants.save",
             {{"grant",
               {{"id", ""}, {"name", "bench"}, {"hosts", {"redis:" + profile}}, {"capabilities", {"redis.read"}}}}});
    if (!grant) return;
    mcp.token = (*grant).value("token", "");
    mcp.port = tarno::bench::mcp_port(*daemon);
    if (mcp.port == 0) {
      error = "MCP is not listening";
      return;
    }
    const json opened = mcp.call("redis.open", {{"profile_id", profile}});
    if (!opened.is_object() || !opened.contains("id")) {
      error = "redis.open through MCP failed";
      return;
    }
    agent_session = opened["id"];
    if (!agent_once()) error = "redis.string.read through MCP failed";
  }

  bool agent_once() const {
    const json read = mcp.call("redis.string.read",
                               {{"id", agent_session}, {"key", tarno::text::base64::encode("page")}, {"limit", 1024}});
    return read.is_object() && read.value("text", "") == kValue;
  }

  // redis-cli GET with its output read to the end, which comes as it
  // exits; its exit status is not read, since a reaper of the fixtures may
  // take it first (the wait then returns at once).
  bool cli_once() const {
    int out[2];
    if (::pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string port = std::to_string(redis->port());
    const char* argv[] = {"redis-cli", "-h", "127.0.0.1", "-p", port.c_str(), "GET", "page", nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "redis-cli", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string got;
    char buffer[4096];
    for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (spawned == 0) ::waitpid(pid, nullptr, 0);
    return got.starts_with(kValue);
  }
};

World& world() {
  static World w;
  return w;
}

double medians[2] = {0, 0};

void measure(benchmark::State& state, int side, bool (World::*once)() const) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  if (!tarno::bench::time_rounds(state, kRounds, medians[side], [&] { return (w.*once)(); }))
    state.SkipWithError("a round failed");
}

void BM_RedisCliGet(benchmark::State& state) { measure(state, 1, &World::cli_once); }
void BM_AgentStringReadThroughMcp(benchmark::State& state) { measure(state, 0, &World::agent_once); }

BENCHMARK(BM_RedisCliGet)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<1>)->UseManualTime();
BENCHMARK(BM_AgentStringReadThroughMcp)
    ->Unit(benchmark::kMillisecond)
    ->Apply(tarno::bench::iterations<1>)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (medians[0] > 0 && medians[1] > 0)
    std::printf(
        "1 KiB Redis string: tarno_call redis.string.read %.2f ms, redis-cli GET %.2f ms (medians of %d); "
        "tarnod / redis-cli %.2f\n",
        medians[0] * 1e3, medians[1] * 1e3, kRounds, medians[0] / medians[1]);
  return 0;
}
