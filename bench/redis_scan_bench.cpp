// A full scan of 100,000 keys through tarnod's key browser beside
// redis-cli --scan against the same loopback redis-server in the same run.
//
// A scan of the key browser holds at most 10,000 keys, so the keyspace is
// ten prefixes of 10,000 keys each ("k0:" … "k9:") and a full scan is ten
// prefix scans, each paged incrementally with redis.keys until nothing more
// loads (every page also loads each key's TYPE and PTTL). The reference
// walks the same ten patterns with redis-cli --scan --pattern, and once
// more over the whole keyspace in one walk (redis-cli 7.0 sends SCAN with
// its default COUNT; the daemon asks for 1,000 keys per step).
// Prints keys/s of each and their ratios. Needs redis-server and redis-cli.
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "redis_bench_support.hpp"
#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/redis_server.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "flags.hpp"
#include "time_ratio_reporter.hpp"

namespace {

using nlohmann::json;
namespace testing = tarno::testing;

constexpr int kPrefixes = 10;
constexpr int kPerPrefix = 10'000;
constexpr int kKeys = kPrefixes * kPerPrefix;

std::string fill() {
  std::string commands;
  for (int p = 0; p < kPrefixes; ++p)
    for (int i = 0; i < kPerPrefix; ++i)
      commands += testing::RedisServer::resp({"SET", "k" + std::to_string(p) + ":" + std::to_string(i), "v"});
  return commands;
}

tarno::bench::RedisWorld& world() {
  static tarno::bench::RedisWorld w({}, fill());
  return w;
}

std::map<std::string, double> rates;

void BM_TarnodKeyScan(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  double rate = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t found = 0;
    for (int p = 0; p < kPrefixes; ++p) {
      auto page = w.call(
          "redis.keys",
          {{"id", w.session}, {"mode", "prefix"}, {"query", "k" + std::to_string(p) + ":"}, {"incremental", true}});
      while (page) {
        for (const auto& group : (*page)["tree"]) found += group.contains("children") ? group["children"].size() : 1;
        if (!(*page)["has_more"].get<bool>()) break;
        page = w.call("redis.keys", {{"id", w.session},
                                     {"more", true},
                                     {"incremental", true},
                                     {"after", (*page)["loaded"]},
                                     {"scan_id", (*page)["scan_id"]}});
      }
      if (!page) return state.SkipWithError(w.error.c_str());
    }
    if (found != kKeys) return state.SkipWithError(("found " + std::to_string(found)).c_str());
    rate = kKeys / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  rates["tarnod"] = rate;
  state.counters["keys_per_s"] = rate;
}

// Lines of redis-cli --scan output.
std::optional<std::size_t> cli_scan(const testing::RedisServer& redis, std::optional<std::string> pattern) {
  std::vector<std::string> argv{"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(redis.port()), "--scan"};
  if (pattern) argv.insert(argv.end(), {"--pattern", *pattern});
  auto ran = testing::run_command(argv);
  if (!ran || ran->exit_code != 0) return std::nullopt;
  return static_cast<std::size_t>(std::count(ran->output.begin(), ran->output.end(), '\n'));
}

void reference(benchmark::State& state, bool patterns) {
  auto& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  double rate = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t found = 0;
    for (int p = 0; p < (patterns ? kPrefixes : 1); ++p) {
      auto lines = cli_scan(*w.redis, patterns ? std::optional("k" + std::to_string(p) + ":*") : std::nullopt);
      if (!lines) return state.SkipWithError("redis-cli --scan failed");
      found += *lines;
    }
    if (found != kKeys) return state.SkipWithError(("found " + std::to_string(found)).c_str());
    rate = kKeys / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  rates[patterns ? "patterns" : "whole"] = rate;
  state.counters["keys_per_s"] = rate;
}

void BM_RedisCliScanPatterns(benchmark::State& state) { reference(state, true); }
void BM_RedisCliScanWhole(benchmark::State& state) { reference(state, false); }

BENCHMARK(BM_TarnodKeyScan)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_RedisCliScanPatterns)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_RedisCliScanWhole)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void print_rates(std::ostream& out) {
  if (!rates.contains("tarnod") || !rates.contains("patterns") || !rates.contains("whole")) return;
  out << std::fixed << std::setprecision(0) << "full scan of " << kKeys << " keys: tarnod redis.keys "
      << rates["tarnod"] << " keys/s, redis-cli --scan (same ten patterns) " << rates["patterns"]
      << " keys/s, redis-cli --scan (one walk) " << rates["whole"] << " keys/s; ratio " << std::setprecision(2)
      << rates["tarnod"] / rates["patterns"] << " and " << rates["tarnod"] / rates["whole"] << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  tarno::bench::TimeRatioReporter reporter;
  reporter.at_end(print_rates);
  return tarno::bench::run_benchmarks(argc, argv, reporter);
}
