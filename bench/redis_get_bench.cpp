// GET throughput of the daemon's own RESP2 client: 100,000 GETs of a
// 100-byte value on one connection, in pipelines of the given depth (each
// pipeline's replies within one reply budget, as the client reads them),
// beside redis-benchmark's GET at the same depth on one connection against
// the same loopback redis-server in the same run. Prints both in ops/s and
// their ratio. Needs redis-server and redis-benchmark.
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarno/core/redis/route.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/testing/redis_server.hpp"
#include "tarno/testing/sshd.hpp"
#include "flags.hpp"

namespace {

namespace asio = boost::asio;
namespace redis = tarno::core::redis;
using Clock = std::chrono::steady_clock;

// Both registered depths divide this evenly: 6,250 pipelines of 16 or 100 of 1,000. Another depth
// would send more GETs than the rate is computed from.
constexpr int kRequests = 100'000;

// A failure to start the server or store the value ends up in `error`, which both benchmarks check
// before they measure.
struct Server {
  std::unique_ptr<tarno::testing::RedisServer> redis;
  std::string error;
  Server() {
    auto started = tarno::testing::RedisServer::start({});
    if (!started) {
      error = started.error();
      return;
    }
    redis = std::move(*started);
    // redis-benchmark replaces __rand_int__ only when given -r, which is not passed below. It
    // therefore asks for this literal key, and both sides fetch the same 100-byte value.
    auto set = redis->cli({"SET", "key:__rand_int__", std::string(100, 'v')});
    if (!set) error = set.error();
  }
};

// Started by whichever benchmark runs first and then shared, so both measure against one server
// process.
Server& server() {
  static Server s;
  return s;
}

// Rates by pipeline depth, from the last iteration of each benchmark. A skipped run leaves no
// entry.
std::map<int, double> ours;
std::map<int, double> reference;

void BM_TarnoRedisGet(benchmark::State& state) {
  auto& srv = server();
  if (!srv.error.empty()) return state.SkipWithError(srv.error.c_str());
  const int depth = static_cast<int>(state.range(0));
  redis::Route route;
  route.profile.name = "bench";
  route.profile.address = "127.0.0.1";
  route.profile.port = srv.redis->port();
  tarno::kernel::Runtime runtime({.workers = 1});
  double rate = 0;
  for (auto _ : state) {
    // The coroutine holds the route by reference. That works because run_until waits for the
    // result while the route lives in the enclosing function.
    auto run = [](const redis::Route& route, int depth) -> asio::awaitable<std::optional<double>> {
      redis::Connection connection(0);
      const std::vector<redis::wire::Command> batch(depth, redis::wire::Command{"GET", "key:__rand_int__"});
      // The connection first learns its route in the first pipeline call, so connecting falls
      // inside the timed span.
      const auto start = Clock::now();
      for (int done = 0; done < kRequests; done += depth) {
        auto piping = connection.pipeline(route, batch);
        auto replies = co_await std::move(piping);
        // A missing key would otherwise pass as a fast GET, so the first reply must have the
        // stored length; of the others just the number is checked.
        if (!replies || replies->size() != batch.size() || (*replies)[0].bytes.size() != 100) co_return std::nullopt;
      }
      co_return kRequests / std::chrono::duration<double>(Clock::now() - start).count();
    };
    auto measured = runtime.run_until(run(route, depth));
    if (!measured) return state.SkipWithError("a pipeline failed");
    rate = *measured;
  }
  ours[depth] = rate;
  state.counters["ops_per_s"] = rate;
}

// Takes the rate the tool reports for itself, so starting its process does not lower the figure.
// One connection and the same -P depth match the run above.
void BM_RedisBenchmarkGet(benchmark::State& state) {
  auto& srv = server();
  if (!srv.error.empty()) return state.SkipWithError(srv.error.c_str());
  const int depth = static_cast<int>(state.range(0));
  double rate = 0;
  for (auto _ : state) {
    auto ran = tarno::testing::run_command(
        {"redis-benchmark", "-h", "127.0.0.1", "-p", std::to_string(srv.redis->port()), "-t", "get", "-n",
         std::to_string(kRequests), "-d", "100", "-c", "1", "-P", std::to_string(depth), "--csv", "-q"});
    if (!ran || ran->exit_code != 0) return state.SkipWithError("redis-benchmark failed");
    // --csv: a header line, then "GET","<requests per second>",...
    const auto at = ran->output.find("\"GET\",\"");
    if (at == std::string::npos) return state.SkipWithError(("no GET line: " + ran->output).c_str());
    // The searched text is 7 characters long and includes the value's opening quote. From
    // "GET","81234.57" the substring starts at 81234.57, and stod stops at the closing quote.
    rate = std::stod(ran->output.substr(at + 7));
  }
  reference[depth] = rate;
  state.counters["ops_per_s"] = rate;
}

BENCHMARK(BM_TarnoRedisGet)
    ->Arg(16)
    ->Arg(1000)
    ->Apply(tarno::bench::iterations<3>)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The depths must be the same as above, since main pairs the two results by depth.
BENCHMARK(BM_RedisBenchmarkGet)
    ->Arg(16)
    ->Arg(1000)
    ->Apply(tarno::bench::iterations<3>)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [depth, rate] : ours) {
    // Without this check, a depth measured on one side alone would make reference[depth] insert a
    // zero and the ratio divide by it.
    if (!reference.contains(depth)) continue;
    std::printf(
        "GET of 100 bytes, pipeline depth %d, one connection: tarno %.0f ops/s, redis-benchmark %.0f ops/s, "
        "ratio %.2f\n",
        depth, rate, reference[depth], rate / reference[depth]);
  }
  return 0;
}
