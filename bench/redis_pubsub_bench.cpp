// Pub/sub throughput: redis-benchmark publishes 100,000 messages of 100
// bytes to one channel of a loopback redis-server while two subscribers
// listen in the same run: tarnod's subscription feed (redis.pubsub.start,
// then redis.pubsub.get polled for the feed's latest sequence number, which
// every received message advances whether or not the bounded feed keeps
// it) and redis-cli SUBSCRIBE, whose output lines are counted. Each rate is
// messages divided by the time from the start of publishing until that
// subscriber had all of them. Prints both and their ratio. Needs
// redis-server, redis-cli and redis-benchmark.
#include <chrono>
#include <cstdio>
#include <future>
#include <iomanip>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include "redis_bench_support.hpp"
#include "time_ratio_reporter.hpp"
#include "tarno/kernel/process.hpp"
#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/redis_server.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "flags.hpp"

namespace {

using nlohmann::json;
namespace testing = tarno::testing;
namespace kernel = tarno::kernel;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMessages = 100'000;
constexpr std::size_t kPayload = 100;
constexpr auto kPatience = std::chrono::seconds(120);

tarno::bench::RedisWorld& world() {
  // Neither subscriber may be cut off for lagging behind the publisher.
  static tarno::bench::RedisWorld w({"client-output-buffer-limit pubsub 0 0 0"}, {});
  return w;
}

std::optional<double> tarnod_rate;
std::optional<double> cli_rate;

// redis-cli SUBSCRIBE channel, its output on a pipe.
std::optional<kernel::Child> cli_subscriber(const testing::RedisServer& redis, const std::string& channel) {
  kernel::ProcessOptions options;
  options.argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(redis.port()), "SUBSCRIBE", channel};
  options.in = kernel::Stdio::null();
  options.out = kernel::Stdio::pipe();
  options.err = kernel::Stdio::null();
  auto child = kernel::spawn_process_blocking(options);
  if (!child) return std::nullopt;
  return std::move(*child);
}

// When the subscriber's output holds `lines` lines, or none.
std::optional<Clock::time_point> read_lines(int fd, std::uint64_t lines, Clock::time_point until) {
  std::uint64_t seen = 0;
  char buffer[65'536];
  while (seen < lines && Clock::now() < until) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    seen += static_cast<std::uint64_t>(std::count(buffer, buffer + n, '\n'));
  }
  if (seen < lines) return std::nullopt;
  return Clock::now();
}

void stop(kernel::Child& child) {
  child.kill(SIGTERM);
  for (int i = 0; !child.try_wait() && i < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void BM_PublishToBothSubscribers(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  int round = 0;
  for (auto _ : state) {
    const std::string channel = "bench" + std::to_string(round++);
    if (!w.call("redis.pubsub.start", {{"id", w.session}, {"channel", channel}}))
      return state.SkipWithError(w.error.c_str());
    auto cli = cli_subscriber(*w.redis, channel);
    if (!cli) return state.SkipWithError("redis-cli SUBSCRIBE did not start");
    const auto ready_until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto numsub = w.redis->cli({"PUBSUB", "NUMSUB", channel});
      if (numsub && *numsub == channel + "\n2\n") break;
      if (Clock::now() > ready_until) return state.SkipWithError("the subscribers did not both subscribe");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const auto start = Clock::now();
    const auto until = start + kPatience;
    // The confirmation's three lines, then three per message.
    auto counting = std::async(std::launch::async, [fd = cli->stdout_pipe().get(), until] {
      return read_lines(fd, 3 + 3 * kMessages, until);
    });
    auto publishing = std::async(std::launch::async, [&w, channel] {
      return testing::run_command({"redis-benchmark", "-h", "127.0.0.1", "-p", std::to_string(w.redis->port()), "-n",
                                   std::to_string(kMessages), "-c", "4", "-P", "16", "-q", "PUBLISH", channel,
                                   std::string(kPayload, 'm')});
    });
    std::optional<Clock::time_point> daemon_done;
    while (!daemon_done && Clock::now() < until) {
      auto info = w.call("redis.pubsub.get", {{"id", w.session}});
      if (!info) return state.SkipWithError(w.error.c_str());
      if ((*info)["latest"].get<std::uint64_t>() >= kMessages)
        daemon_done = Clock::now();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto cli_done = counting.get();
    const auto published = publishing.get();
    stop(*cli);
    if (!published || published->exit_code != 0) return state.SkipWithError("redis-benchmark failed");
    if (!daemon_done) return state.SkipWithError("the daemon's feed did not receive every message");
    if (!cli_done) return state.SkipWithError("redis-cli did not receive every message");
    tarnod_rate = kMessages / std::chrono::duration<double>(*daemon_done - start).count();
    cli_rate = kMessages / std::chrono::duration<double>(*cli_done - start).count();
    w.call("redis.pubsub.stop", {{"id", w.session}});
  }
  if (tarnod_rate) state.counters["tarnod_msgs_per_s"] = *tarnod_rate;
  if (cli_rate) state.counters["redis_cli_msgs_per_s"] = *cli_rate;
}

BENCHMARK(BM_PublishToBothSubscribers)
    ->Unit(benchmark::kMillisecond)
    ->Apply(tarno::bench::iterations<3>)
    ->UseRealTime();

void print_rates(std::ostream& out) {
  if (!tarnod_rate || !cli_rate) return;
  out << std::fixed << std::setprecision(0) << kMessages << " messages of " << kPayload
      << " bytes from redis-benchmark: tarnod subscription feed " << *tarnod_rate << " messages/s, redis-cli subscribe "
      << *cli_rate << " messages/s; ratio " << std::setprecision(2) << *tarnod_rate / *cli_rate << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  tarno::bench::TimeRatioReporter reporter;
  reporter.at_end(print_rates);
  return tarno::bench::run_benchmarks(argc, argv, reporter);
}
