// SSH terminal output: `cat` of a 256 MiB file in a terminal of tarnod on a
// loopback OpenSSH server, drained through stream.attach with the
// `recording` setting off and on in turns and through an output stream of
// wire.sock, beside OpenSSH's `ssh -tt` running the same cat on the same
// server, in the same daemon and the same run. Prints the best rate of each,
// each drain against `ssh -tt`, and recording on/off. The rate of one drain
// can differ from the next by half on a busy machine, so the processor time
// of each side is printed too: the daemon's, and its SSH driver thread's,
// which keeps the terminal's screen and so sets the stream's pace.
//
// On/off is set by the medians of all drains of each: the best of a few
// drains whose rates spread that widely is one lucky drain, not the
// recording's cost. The two take turns in the order off, on, on, off, so
// that drift of the machine within a run falls on both alike; the drains
// of both in the same round are also set side by side in pairs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnod_bench_support.hpp"
#include "tarno/api/records.hpp"
#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/proc.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarno/testing/wire_client.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/wire/codec.hpp"
#include "flags.hpp"
#include "rounds.hpp"

namespace {

using tarno::bench::cat_file;
using tarno::bench::kCatBytes;
using tarno::bench::tarnod;

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kEnd = "BENCH-END";

// One sshd and one tarnod with a trusted saved host on it, for both runs.
using Setup = tarno::bench::TarnodWithHost;

Setup& setup() {
  static Setup s;
  return s;
}

// Every drain's rate through stream.attach, recording off and on.
std::vector<double> rates[2];
// The processor seconds over the drains through stream.attach, with
// recording off and on: the daemon's, and its SSH driver thread's, whose
// terminal work paces the stream.
double daemon_cpu[2] = {0, 0};
double driver_cpu[2] = {0, 0};
// The driver thread's processor seconds of each drain, in the order of the
// drains: the i-th of each setting come from the same round.
std::vector<double> driver_each[2];
double best_wire = 0;
double best_openssh = 0;

// Reads what one drain delivers into `tail` (its last bytes) until `until`
// shows; false when the stream ended first.
using Drain = std::function<bool(std::string& tail)>;

bool drain_until(const Drain& next, std::string_view until) {
  std::string tail;
  while (tail.find(until) == std::string::npos) {
    if (!next(tail)) return false;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
  return true;
}

// A drain of terminal `id` through stream.attach on the control socket.
std::optional<Drain> attach_drain(Setup& s, const std::string& id) {
  auto stream = s.daemon->connect();
  if (!stream || !stream->send_request(1, "stream.attach", {{"id", id}}, &s.daemon->admin_token())) return std::nullopt;
  auto held = std::make_shared<decltype(stream)>(std::move(stream));
  return Drain([held](std::string& tail) {
    for (;;) {
      auto frame = (*held)->read_frame(std::chrono::milliseconds(60000));
      if (!frame || frame->kind == 3 || frame->kind == 4) return false;
      if (frame->kind != 1) continue;
      tail += frame->payload;
      return true;
    }
  });
}

// A drain of terminal `id` through an output stream of wire.sock, whose
// client keeps its credit near the ceiling, as a desktop that keeps up does.
std::optional<Drain> wire_drain(Setup& s, const std::string& id) {
  auto client = tarno::testing::WireClient::connect(s.dir / "data" / "wire.sock");
  if (!client || !client->hello(s.daemon->admin_token())) return std::nullopt;
  constexpr std::uint32_t kStream = 1;
  constexpr std::uint32_t kCeiling = 4'194'304;
  if (!client->send_open(kStream, {id, 0}) || !client->send_credit(kStream, kCeiling)) return std::nullopt;
  struct Held {
    tarno::testing::WireClient client;
    std::uint64_t credit = kCeiling;
  };
  auto held = std::make_shared<Held>(Held{std::move(*client)});
  return Drain([held](std::string& tail) {
    for (;;) {
      auto frame = held->client.read_frame(std::chrono::milliseconds(60000));
      if (!frame || frame->kind == tarno::wire::FrameKind::close) return false;
      if (frame->kind != tarno::wire::FrameKind::data) continue;
      auto chunk = tarno::wire::decode<tarno::api::TerminalOutputChunk>(held->client.codec(), frame->payload);
      if (!chunk) return false;
      tail.append(chunk->data.begin(), chunk->data.end());
      held->credit -= std::min<std::uint64_t>(held->credit, tarno::wire::kCreditUnit);
      if (held->credit < kCeiling / 2) {
        const auto top_up = static_cast<std::uint32_t>(kCeiling - held->credit);
        if (!held->client.send_credit(kStream, top_up)) return false;
        held->credit += top_up;
      }
      return true;
    }
  });
}

enum class Through { attach, wire };

struct Processor {
  double daemon = 0;
  double driver = 0;
};

Processor processor_now(Setup& s) {
  const pid_t pid = s.daemon->pid();
  return {tarno::testing::cpu_seconds(pid), tarno::testing::threads_cpu_seconds(pid, "ssh-driver")};
}

// One cat in a new terminal; its rate in MB/s, or an error. `used`, when
// given, gets the processor seconds over the cat.
std::optional<double> cat_once(Setup& s, Through through, std::string& error, Processor* used = nullptr) {
  const json opened = s.call("terminal.open", {{"target", s.host_id}});
  if (!opened.contains("result")) {
    error = "terminal.open: " + opened.dump();
    return std::nullopt;
  }
  const std::string id = s.daemon->focused_session();
  auto drain = through == Through::attach ? attach_drain(s, id) : wire_drain(s, id);
  if (!drain) {
    error = "cannot attach";
    return std::nullopt;
  }
  auto type = [&](const std::string& text) {
    return s.call("terminal.input", {{"id", id}, {"data", tarno::text::base64::encode(text)}}).contains("result");
  };
  if (!type("stty -echo; echo RE''ADY\n") || !drain_until(*drain, "READY")) {
    error = "the shell did not start";
    return std::nullopt;
  }
  const Processor before = used ? processor_now(s) : Processor{};
  const auto began = Clock::now();
  if (!type("cat " + cat_file().string() + "; echo BENCH''-END\n") || !drain_until(*drain, kEnd)) {
    error = "the stream ended early";
    return std::nullopt;
  }
  // The drain's time ends before /proc is read.
  const auto took = Clock::now() - began;
  if (used) {
    const Processor after = processor_now(s);
    *used = {after.daemon - before.daemon, after.driver - before.driver};
  }
  const double rate = static_cast<double>(kCatBytes) / 1e6 / std::chrono::duration<double>(took).count();
  s.call("terminal.close", {{"id", id}});
  return rate;
}

void BM_SshTerminalCat(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const bool recording = state.range(0) != 0;
  s.call("settings.update", {{"recording", recording}});
  cat_file();
  for (auto _ : state) {
    std::string error;
    Processor used;
    auto rate = cat_once(s, Through::attach, error, &used);
    if (!rate) return state.SkipWithError(error.c_str());
    state.SetIterationTime(static_cast<double>(kCatBytes) / 1e6 / *rate);
    rates[recording].push_back(*rate);
    daemon_cpu[recording] += used.daemon;
    driver_cpu[recording] += used.driver;
    driver_each[recording].push_back(used.driver);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kCatBytes));
}

// The same terminal drained through wire.sock, recording off.
void BM_SshTerminalCatWire(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  s.call("settings.update", {{"recording", false}});
  cat_file();
  for (auto _ : state) {
    std::string error;
    auto rate = cat_once(s, Through::wire, error);
    if (!rate) return state.SkipWithError(error.c_str());
    state.SetIterationTime(static_cast<double>(kCatBytes) / 1e6 / *rate);
    best_wire = std::max(best_wire, *rate);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kCatBytes));
}

// OpenSSH's `ssh -tt` running the same cat on a PTY of the same server,
// its output read from a pipe as fast as it comes.
void BM_OpenSshTtCat(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string remote = "stty -echo; echo RE''ADY; cat " + cat_file().string() + "; echo BENCH''-END";
  std::vector<std::string> argv = {"ssh", "-tt", "-F", "/dev/null"};
  for (auto& option : s.openssh_options()) argv.push_back(option);
  argv.push_back("root@127.0.0.1");
  argv.push_back(remote);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto _ : state) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return state.SkipWithError("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) return state.SkipWithError("fork failed");
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execvp("ssh", args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    char buffer[65536];
    auto next = [&](std::string& tail) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) return false;
      tail.append(buffer, static_cast<std::size_t>(n));
      return true;
    };
    const bool ready = drain_until(next, "READY");
    const auto began = Clock::now();
    const bool ended = ready && drain_until(next, kEnd);
    const auto took = Clock::now() - began;
    ::close(in[1]);
    ::close(out[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!ended) return state.SkipWithError("ssh -tt did not finish the cat");
    const double rate = static_cast<double>(kCatBytes) / 1e6 / std::chrono::duration<double>(took).count();
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    best_openssh = std::max(best_openssh, rate);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kCatBytes));
}

// In turns, so that drift of the machine falls on all of them; `flip` puts
// recording on before off.
void register_round(bool flip) {
  benchmark::RegisterBenchmark("BM_OpenSshTtCat", BM_OpenSshTtCat)
      ->Unit(benchmark::kMillisecond)
      ->Apply(tarno::bench::iterations<2>)
      ->UseManualTime();
  for (int recording : {flip ? 1 : 0, flip ? 0 : 1})
    benchmark::RegisterBenchmark("BM_SshTerminalCat", BM_SshTerminalCat)
        ->ArgName("recording")
        ->Arg(recording)
        ->Unit(benchmark::kMillisecond)
        ->Apply(tarno::bench::iterations<3>)
        ->UseManualTime();
  benchmark::RegisterBenchmark("BM_SshTerminalCatWire", BM_SshTerminalCatWire)
      ->Unit(benchmark::kMillisecond)
      ->Apply(tarno::bench::iterations<2>)
      ->UseManualTime();
}

}  // namespace

int main(int argc, char** argv) {
  for (bool flip : {false, true, true, false}) register_round(flip);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double best[2] = {0, 0};
  for (int r : {0, 1})
    if (!rates[r].empty()) best[r] = *std::max_element(rates[r].begin(), rates[r].end());
  if (best[0] > 0 && best[1] > 0) {
    const double off = tarno::bench::median(rates[0]), on = tarno::bench::median(rates[1]);
    std::printf(
        "cat of 256 MiB over SSH, drained by stream.attach, median of %zu / %zu drains: recording off %.1f MB/s, on "
        "%.1f MB/s; on/off %.2f (best of each: %.1f / %.1f MB/s, %.2f)\n",
        rates[0].size(), rates[1].size(), off, on, on / off, best[0], best[1], best[1] / best[0]);
  }
  if (!rates[0].empty() && !rates[1].empty() && daemon_cpu[0] > 0) {
    auto per_cat = [](const double(&total)[2], int recording) {
      return 1e3 * total[recording] / rates[recording].size();
    };
    std::printf(
        "processor time per cat drained by stream.attach, recording off / on: the daemon %.0f / %.0f ms (%.2f), "
        "its SSH driver thread %.0f / %.0f ms (%.2f)\n",
        per_cat(daemon_cpu, 0), per_cat(daemon_cpu, 1), per_cat(daemon_cpu, 1) / per_cat(daemon_cpu, 0),
        per_cat(driver_cpu, 0), per_cat(driver_cpu, 1),
        per_cat(driver_cpu, 0) > 0 ? per_cat(driver_cpu, 1) / per_cat(driver_cpu, 0) : 0.0);
  }
  // Each round drains both settings the same number of times, a few drains
  // apart: a pair of the same round shares the machine's state of the
  // moment, which a median of all drains of a run does not.
  if (rates[0].size() == rates[1].size() && !rates[0].empty()) {
    std::vector<double> pairs;
    for (std::size_t i = 0; i < rates[0].size(); ++i) pairs.push_back(rates[1][i] / rates[0][i]);
    std::printf(
        "on/off of the %zu pairs of drains of the same round, the i-th of each: median %.2f, from %.2f to %.2f\n",
        pairs.size(), tarno::bench::median(pairs), *std::min_element(pairs.begin(), pairs.end()),
        *std::max_element(pairs.begin(), pairs.end()));
  }
  for (int r : {0, 1}) {
    if (driver_each[r].empty()) continue;
    const auto [least, most] = std::minmax_element(driver_each[r].begin(), driver_each[r].end());
    std::printf("the SSH driver thread's processor time per cat, recording %s: %.0f to %.0f ms\n", r ? "on" : "off",
                1e3 * *least, 1e3 * *most);
  }
  if (best_openssh > 0 && best[0] > 0 && best_wire > 0)
    std::printf(
        "the same cat, best of each: ssh -tt %.1f MB/s; stream.attach %.1f MB/s (%.2f of ssh -tt), wire.sock %.1f "
        "MB/s (%.2f of ssh -tt)\n",
        best_openssh, best[0], best[0] / best_openssh, best_wire, best_wire / best_openssh);
  return 0;
}
