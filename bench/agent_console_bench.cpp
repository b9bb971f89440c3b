// An agent's serial console end to end: 4 MiB typed into a serial console
// on a socat pty pair whose far end echoes, as tarno_call serial.shell.input
// in 64 KiB pieces over MCP, each followed by serial.shell.read until its
// echo is back; beside it, in the same run, the same pieces written to the
// near end of the same kind of pair with the same echo and read back, socat
// copying them between the ptys. Prints MB/s of each and the ratio.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_bench_support.hpp"
#include "tarno/testing/socat_pty.hpp"
#include "tarno/text/base64.hpp"
#include "tarnod_bench_support.hpp"
#include "flags.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;
using tarno::testing::PtyPair;

constexpr std::size_t kBytes = 4u << 20;
constexpr std::size_t kPiece = 64u << 10;
// No progress for this long ends a run as failed instead of waiting on.
constexpr auto kStall = 15s;

struct EchoPair {
  tarno::testing::TempDir dir;
  std::unique_ptr<PtyPair> pair;
  std::optional<tarno::testing::EchoDevice> echo;
  std::string error;

  EchoPair() {
    auto started = PtyPair::start(dir.path());
    if (!started) {
      error = started.error();
      return;
    }
    pair = std::move(*started);
    echo.emplace(pair->far());
    if (!echo->is_open()) error = "cannot open the far end";
  }
  // socat goes first: its hang-up ends whatever the echo still waits for.
  ~EchoPair() {
    if (pair) pair->stop();
    echo.reset();
  }
};

std::string piece() {
  std::string text(kPiece, 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

double mb_per_second(std::size_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

double rates[2] = {0, 0};
enum Path { tarnod, socat };

// The reference: the near end of the pair opened raw and fed by a plain
// write and read loop, so socat's copying between the two ptys and the
// echo are all that stand between the pieces and their echo.
void BM_SocatPtyEcho(benchmark::State& state) {
  EchoPair rig;
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  tarno::testing::FarEnd near(rig.pair->near());
  if (!near.is_open()) return state.SkipWithError("cannot open the near end");
  const std::string data = piece();
  std::vector<char> buffer(kPiece);
  bool failed = false;
  for (auto _ : state) {
    const auto began = Clock::now();
    for (std::size_t sent = 0; sent < kBytes && !failed; sent += kPiece) {
      // The echo comes back while the piece is still going out: a write
      // that waits for the whole piece before reading would wedge the pair.
      std::atomic<bool> wrote{true};
      std::thread writer([&] { wrote = near.write(data); });
      for (std::size_t got = 0; got < kPiece && !failed;) {
        pollfd p{near.fd(), POLLIN, 0};
        const ssize_t n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStall).count())) > 0
                              ? ::read(near.fd(), buffer.data(), buffer.size())
                              : -1;
        if (n <= 0)
          failed = true;
        else
          got += static_cast<std::size_t>(n);
      }
      writer.join();
      failed = failed || !wrote;
    }
    if (failed) break;
    const auto took = Clock::now() - began;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    rates[socat] = std::max(rates[socat], mb_per_second(kBytes, took));
  }
  if (failed) return state.SkipWithError("the echo stopped early");
  state.counters["MB/s"] = rates[socat];
}

void BM_AgentSerialConsole(benchmark::State& state) {
  EchoPair rig;
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  auto started = tarno::testing::Daemon::start({tarno::bench::tarnod(), rig.dir / "data", rig.dir.path(), {}});
  if (!started) return state.SkipWithError("cannot start tarnod");
  auto& daemon = *started;
  auto call = [&](std::string_view method, const json& params) {
    auto got = daemon.call(method, params, std::chrono::seconds(30));
    return got ? *got : json();
  };
  const json saved = call("serial.save", {{"profile", {{"name", "bench"}, {"port", rig.pair->near().string()}}}});
  const std::string profile = saved.contains("result") ? saved["result"].value("id", "") : "";
  if (profile.empty()) return state.SkipWithError("cannot save the profile");
  const tarno::bench::McpAgent agent(
      call, {{"name", "bench"}, {"hosts", {"serial:" + profile}}, {"capabilities", {"serial.shell"}}});
  if (!agent.error.empty()) return state.SkipWithError(agent.error.c_str());
  const json opened = agent.tarno_call("serial.shell.open", {{"id", profile}});
  if (!opened.is_object() || !opened.contains("id")) return state.SkipWithError("cannot open the console");
  const std::string id = opened["id"];
  const json typed = {{"id", id}, {"data", tarno::text::base64::encode(piece())}};
  std::uint64_t cursor = 0;
  std::string failure;
  for (auto _ : state) {
    const auto began = Clock::now();
    for (std::size_t sent = 0; sent < kBytes && failure.empty(); sent += kPiece) {
      if (!agent.tarno_call("serial.shell.input", typed).is_object()) {
        failure = "serial.shell.input failed";
        break;
      }
      const std::uint64_t until = cursor + kPiece;
      auto last_progress = Clock::now();
      while (cursor < until) {
        const json page = agent.tarno_call("serial.shell.read", {{"id", id}, {"cursor", cursor}, {"limit", 32768}});
        if (!page.is_object()) {
          failure = "serial.shell.read failed";
          break;
        }
        if (page.value("gap", false)) {
          failure = "the console dropped output";
          break;
        }
        const std::uint64_t next = page.value("cursor", cursor);
        if (next > cursor) {
          cursor = next;
          last_progress = Clock::now();
        } else if (page.value("state", "") != "running") {
          failure = "the console ended: " + page.value("state", "");
          break;
        } else if (Clock::now() - last_progress > kStall) {
          failure = "no echo for 15 s at byte " + std::to_string(cursor);
          break;
        }
      }
    }
    if (!failure.empty()) break;
    const auto took = Clock::now() - began;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    rates[tarnod] = std::max(rates[tarnod], mb_per_second(kBytes, took));
  }
  agent.tarno_call("serial.shell.close", {{"id", id}});
  daemon.stop();
  if (!failure.empty()) return state.SkipWithError(failure.c_str());
  state.counters["MB/s"] = rates[tarnod];
}

BENCHMARK(BM_SocatPtyEcho)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<3>)->UseManualTime();
BENCHMARK(BM_AgentSerialConsole)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<3>)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (rates[tarnod] > 0 && rates[socat] > 0)
    std::printf(
        "4 MiB echoed through a socat pty pair in 64 KiB pieces, best of 3: agent serial console (MCP input + read) "
        "%.2f MB/s, socat %.2f MB/s; tarnod / socat %.2f\n",
        rates[tarnod], rates[socat], rates[tarnod] / rates[socat]);
  return 0;
}
