// Serial consoles through the real daemon: 64 MiB typed into a serial
// console over a socat pty pair (terminal.input on the control socket, at
// most 16 KiB on the way),
// echoed by the far end and drained through stream.attach; beside it, in
// the same run, a plain write and read loop on the near end of the same
// kind of pair with the same echo. The daemon is the tarnod built beside
// this program (or $TARNOD).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/socat_pty.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarno/text/base64.hpp"
#include "flags.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tarno::testing::FarEnd;
using tarno::testing::PtyPair;

constexpr std::size_t kBytes = 64u << 20;
// A socat pty pair loses bytes once much more than 16 KiB is in flight, so
// both paths keep at most this much on the way, in pieces of half of it.
constexpr std::size_t kWindow = 16'384;
constexpr std::size_t kChunk = kWindow / 2;

// Until no more than a window minus one piece is on the way.
void wait_for_room(std::size_t sent, const std::atomic<std::size_t>& got, const std::atomic<bool>& failed) {
  while (sent - got.load() > kWindow - kChunk && !failed) std::this_thread::yield();
}

double best_daemon = 0;
double best_plain = 0;

double mb_per_second(std::size_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

std::filesystem::path tarnod() {
  if (const char* given = std::getenv("TARNOD")) return given;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "daemon" / "tarnod";
}

std::string block() {
  std::string text(kChunk, 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// A pty pair whose far end echoes; what went wrong, or nothing.
struct EchoPair {
  tarno::testing::TempDir dir;
  std::unique_ptr<PtyPair> pair;
  std::optional<tarno::testing::EchoDevice> echo;

  std::string start() {
    auto started = PtyPair::start(dir.path());
    if (!started) return started.error();
    pair = std::move(*started);
    echo.emplace(pair->far());
    return echo->is_open() ? std::string() : "cannot open the far end";
  }
};

void BM_PlainPtyEcho(benchmark::State& state) {
  EchoPair rig;
  if (auto failed = rig.start(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  FarEnd near(rig.pair->near());
  if (!near.is_open()) {
    state.SkipWithError("cannot open the near end");
    return;
  }
  const std::string data = block();
  for (auto _ : state) {
    const auto began = Clock::now();
    std::atomic<std::size_t> got{0};
    std::atomic<bool> failed{false};
    std::thread writer([&] {
      for (std::size_t sent = 0; sent < kBytes && !failed; sent += kChunk) {
        wait_for_room(sent, got, failed);
        if (!near.write(data)) failed = true;
      }
    });
    std::vector<char> buffer(16'384);
    while (got < kBytes) {
      pollfd p{near.fd(), POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      const ssize_t n = ::read(near.fd(), buffer.data(), buffer.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    failed = got < kBytes;
    writer.join();
    const auto took = Clock::now() - began;
    if (got < kBytes) {
      state.SkipWithError("the echo stopped early");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    best_plain = std::max(best_plain, mb_per_second(kBytes, took));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
}

void BM_DaemonSerialEcho(benchmark::State& state) {
  EchoPair rig;
  if (auto failed = rig.start(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  auto started = tarno::testing::Daemon::start({tarnod(), rig.dir / "data", rig.dir.path(), {}});
  if (!started) {
    state.SkipWithError("cannot start tarnod");
    return;
  }
  auto& daemon = *started;
  auto saved = daemon.call("serial.save", {{"profile", {{"name", "bench"}, {"port", rig.pair->near().string()}}}});
  if (!saved || !saved->contains("result")) {
    state.SkipWithError("cannot save the profile");
    return;
  }
  auto opened = daemon.call("terminal.open", {{"target", "serial:" + std::string((*saved)["result"]["id"])}});
  if (!opened || !opened->contains("result")) {
    state.SkipWithError("cannot open the console");
    return;
  }
  const std::string id = daemon.focused_session();
  auto input = daemon.connect();
  auto stream = daemon.connect();
  if (!input || !stream ||
      !stream->send_request(1, "stream.attach", {{"id", id}, {"cursor", 0}}, &daemon.admin_token())) {
    state.SkipWithError("cannot attach");
    return;
  }
  // The request is encoded once: a desktop keeps its own encoder, and
  // dumping 11 KB of JSON per piece would measure this client, not the daemon.
  const json typed = {{"id", id}, {"data", tarno::text::base64::encode(block())}};
  const std::string line =
      json{{"id", 0}, {"method", "terminal.input"}, {"params", typed}, {"token", daemon.admin_token()}}.dump();
  const std::string after_id = line.substr(std::string_view(R"({"id":0)").size()) + "\n";
  std::uint64_t next_id = 1;
  std::uint64_t gaps = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> got{0};
    std::thread writer([&] {
      for (std::size_t sent = 0; sent < kBytes && !failed; sent += kChunk) {
        wait_for_room(sent, got, failed);
        std::string request = R"({"id":)" + std::to_string(next_id++);
        request += after_id;
        if (!input->send_raw(request)) {
          failed = true;
          break;
        }
        auto answer = input->read_response(std::chrono::milliseconds(30000));
        if (!answer || !answer->contains("result")) failed = true;
      }
    });
    while (got < kBytes && !failed) {
      auto frame = stream->read_frame(std::chrono::milliseconds(10000));
      if (!frame || frame->kind == 3 || frame->kind == 4) {
        failed = true;
        break;
      }
      if (frame->kind == 2) ++gaps;
      if (frame->kind == 1) got += frame->payload.size();
    }
    failed = failed || got < kBytes;
    writer.join();
    const auto took = Clock::now() - began;
    if (failed) {
      state.SkipWithError("the console stopped early");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    best_daemon = std::max(best_daemon, mb_per_second(kBytes, took));
  }
  state.counters["gaps"] = static_cast<double>(gaps);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
  daemon.call("terminal.close", {{"id", id}});
  daemon.stop();
}

BENCHMARK(BM_PlainPtyEcho)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<3>)->UseManualTime();
BENCHMARK(BM_DaemonSerialEcho)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<3>)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (best_daemon > 0 && best_plain > 0)
    std::printf(
        "64 MiB echoed over a socat pty pair, best of each: serial console %.1f MB/s, plain loop %.1f MB/s: "
        "%.0f%%\n",
        best_daemon, best_plain, 100.0 * best_daemon / best_plain);
  return 0;
}
