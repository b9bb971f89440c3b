// Typed-input echo latency of an SSH terminal: one byte typed through
// tarnod's terminal.input on the control socket until its echo arrives on a
// stream.attach of the same terminal, beside the same byte typed into
// OpenSSH's `ssh -tt` (driven through a PTY of its own) until its echo comes
// back, against the same sshd on loopback in the same run. The remote side
// is `cat` on the server's PTY in both, so the echo is the PTY's own.
// Prints p50 and p99 of each and their ratio, the same through wire.sock
// (the desktop's path: input requests and an output stream on one
// connection), and, for scale, the same path through tarnod to a local
// terminal. Needs root (for sshd), the
// OpenSSH server and client, and tarnod built beside this program (or
// $TARNOD).
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tarnod_bench_support.hpp"
#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarno/api/records.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarno/testing/wire_client.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/wire/codec.hpp"
#include "flags.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kSamples = 400;
// Bytes are typed no faster than one per this interval, under the rate
// that wire.sock admits input requests at (300 a second), and as a typist
// would: each echo is then measured from an idle terminal.
constexpr auto kTypingInterval = std::chrono::milliseconds(4);
// The shell's own echo is off while it prints the mark, so that only the
// output matches; then cat takes over the server's PTY, which echoes.
constexpr std::string_view kStartCat = "stty -echo; echo RE''ADY; stty echo; exec cat\n";

std::string base64(std::string_view bytes) { return tarno::text::base64::encode(bytes); }

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

Percentiles percentiles(std::vector<double> micros) {
  if (micros.empty()) return {};
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  return {at(0.50), at(0.99)};
}

std::optional<Percentiles> daemon_result;
std::optional<Percentiles> wire_result;
std::optional<Percentiles> local_result;
std::optional<Percentiles> openssh_result;

using tarno::bench::tarnod;
using Server = tarno::bench::SshServer;

Server& server() {
  static Server s;
  return s;
}

// Types one byte at a time into terminal `id` of `daemon` and waits for its
// echo on a stream.attach of the same terminal.
std::optional<Percentiles> tarnod_echo(benchmark::State& state, tarno::testing::Daemon& daemon, const std::string& id) {
  auto stream = daemon.connect();
  auto input = daemon.connect();
  if (!stream || !input) {
    state.SkipWithError("cannot connect to tarnod");
    return std::nullopt;
  }
  stream->send_request(1, "stream.attach", {{"id", id}, {"cursor", 0}}, &daemon.admin_token());
  auto type = [&](std::string_view text) {
    return input->call("terminal.input", {{"id", id}, {"data", base64(text)}}, daemon.admin_token());
  };
  std::string seen;
  auto wait_for = [&](std::string_view what) {
    const auto deadline = Clock::now() + 20s;
    while (seen.find(what) == std::string::npos && Clock::now() < deadline) {
      auto frame = stream->read_frame(
          std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
      if (!frame) return false;
      if (frame->kind == 1) seen += frame->payload;
      if (frame->kind == 3 || frame->kind == 4) return false;
    }
    return seen.find(what) != std::string::npos;
  };
  type(kStartCat);
  if (!wait_for("READY")) {
    state.SkipWithError("cat did not start");
    return std::nullopt;
  }
  std::this_thread::sleep_for(300ms);

  std::vector<double> samples;
  auto paced = Clock::now();
  for (auto _ : state) {
    samples.clear();
    for (int i = 0; i < kSamples; ++i) {
      seen.clear();
      std::this_thread::sleep_until(paced);
      const auto start = Clock::now();
      paced = start + kTypingInterval;
      input->send_request(2, "terminal.input", {{"id", id}, {"data", base64("x")}}, &daemon.admin_token());
      if (!wait_for("x")) {
        state.SkipWithError("no echo");
        return std::nullopt;
      }
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      (void)input->read_response();
    }
  }
  const auto p = percentiles(samples);
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
  return p;
}

// The same through wire.sock: each byte a TerminalInput request, its echo
// read from an output stream of the terminal on the same connection.
std::optional<Percentiles> wire_echo(benchmark::State& state, tarno::testing::Daemon& daemon,
                                     const std::filesystem::path& socket, const std::string& id) {
  namespace wire = tarno::wire;
  auto client = tarno::testing::WireClient::connect(socket);
  if (!client || !client->hello(daemon.admin_token())) {
    state.SkipWithError("cannot say hello on wire.sock");
    return std::nullopt;
  }
  constexpr std::uint32_t kStream = 1;
  // Credit is spent per frame; it is kept near this ceiling.
  constexpr std::uint32_t kCeiling = 4'194'304;
  std::uint64_t credit = kCeiling;
  if (!client->send_open(kStream, {id, 0}) || !client->send_credit(kStream, kCeiling)) {
    state.SkipWithError("cannot open the stream");
    return std::nullopt;
  }
  std::string seen;
  std::uint32_t answered = 0;
  // Reads frames until `what` was output and every request sent so far
  // was answered; false on a failure or after 20 s.
  auto wait_for = [&](std::string_view what, std::uint32_t requests, Clock::time_point* shown) {
    const auto deadline = Clock::now() + 20s;
    while (seen.find(what) == std::string::npos || answered < requests) {
      if (Clock::now() >= deadline) return false;
      auto frame = client->read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!frame || frame->kind == wire::FrameKind::close) return false;
      if (frame->kind == wire::FrameKind::response) {
        ++answered;
        continue;
      }
      if (frame->kind != wire::FrameKind::data) continue;
      auto chunk = wire::decode<tarno::api::TerminalOutputChunk>(client->codec(), frame->payload);
      if (!chunk) return false;
      seen.append(chunk->data.begin(), chunk->data.end());
      credit -= std::min<std::uint64_t>(credit, wire::kCreditUnit);
      if (credit < kCeiling / 2) {
        const auto top_up = static_cast<std::uint32_t>(kCeiling - credit);
        if (!client->send_credit(kStream, top_up)) return false;
        credit += top_up;
      }
      if (shown && seen.find(what) != std::string::npos) {
        *shown = Clock::now();
        shown = nullptr;
      }
    }
    return true;
  };
  std::uint32_t sent = 0;
  auto type = [&](std::string_view text) {
    return client->send_request(100 + sent++, tarno::api::TerminalInput{id, 0, tarno::Bytes(text.begin(), text.end())})
        .has_value();
  };
  if (!type(kStartCat) || !wait_for("READY", sent, nullptr)) {
    state.SkipWithError("cat did not start");
    return std::nullopt;
  }
  std::this_thread::sleep_for(300ms);

  std::vector<double> samples;
  auto paced = Clock::now();
  for (auto _ : state) {
    samples.clear();
    for (int i = 0; i < kSamples; ++i) {
      seen.clear();
      std::this_thread::sleep_until(paced);
      const auto start = Clock::now();
      paced = start + kTypingInterval;
      auto shown = start;
      if (!type("x") || !wait_for("x", sent, &shown)) {
        state.SkipWithError("no echo");
        return std::nullopt;
      }
      samples.push_back(std::chrono::duration<double, std::micro>(shown - start).count());
    }
  }
  const auto p = percentiles(samples);
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
  return p;
}

void BM_TarnodSshEcho(benchmark::State& state) {
  auto& srv = server();
  if (!srv.error.empty()) return state.SkipWithError(srv.error.c_str());
  tarno::testing::TempDir dir;
  auto daemon = tarno::testing::Daemon::start({tarnod(), dir / "data", dir.path(), {}});
  if (!daemon) return state.SkipWithError(("cannot start tarnod: " + daemon.error()).c_str());
  auto call = [&](std::string_view method, const json& params) {
    auto got = daemon->call(method, params, 30s);
    return got ? *got : json();
  };
  const json host = tarno::bench::save_trusted_host(call, srv);
  const json opened = call("terminal.open", {{"target", host["id"]}});
  if (!opened.contains("result")) return state.SkipWithError(("terminal.open: " + opened.dump()).c_str());
  const std::string id = daemon->focused_session();

  daemon_result = tarnod_echo(state, *daemon, id);
  call("terminal.close", {{"id", id}});
  daemon->stop();
}

void BM_TarnodSshEchoWire(benchmark::State& state) {
  auto& srv = server();
  if (!srv.error.empty()) return state.SkipWithError(srv.error.c_str());
  tarno::testing::TempDir dir;
  auto daemon = tarno::testing::Daemon::start({tarnod(), dir / "data", dir.path(), {}});
  if (!daemon) return state.SkipWithError(("cannot start tarnod: " + daemon.error()).c_str());
  auto call = [&](std::string_view method, const json& params) {
    auto got = daemon->call(method, params, 30s);
    return got ? *got : json();
  };
  const json host = tarno::bench::save_trusted_host(call, srv);
  const json opened = call("terminal.open", {{"target", host["id"]}});
  if (!opened.contains("result")) return state.SkipWithError(("terminal.open: " + opened.dump()).c_str());
  const std::string id = daemon->focused_session();

  wire_result = wire_echo(state, *daemon, dir / "data" / "wire.sock", id);
  call("terminal.close", {{"id", id}});
  daemon->stop();
}

// The same path through tarnod to a local terminal: what the control
// socket and the session cost without SSH.
void BM_TarnodLocalEcho(benchmark::State& state) {
  tarno::testing::TempDir dir;
  auto daemon = tarno::testing::Daemon::start({tarnod(), dir / "data", dir.path(), {}});
  if (!daemon) return state.SkipWithError(("cannot start tarnod: " + daemon.error()).c_str());
  auto set = daemon->call("settings.update", {{"shell", "/bin/sh"}});
  auto opened = daemon->call("terminal.open", json::object());
  if (!set || !opened || !opened->contains("result")) return state.SkipWithError("cannot open a local terminal");
  const std::string id = daemon->focused_session();
  local_result = tarnod_echo(state, *daemon, id);
  daemon->call("terminal.close", {{"id", id}});
  daemon->stop();
}

void BM_OpenSshEcho(benchmark::State& state) {
  auto& srv = server();
  if (!srv.error.empty()) return state.SkipWithError(srv.error.c_str());
  int master = -1;
  const std::string port = std::to_string(srv.sshd->port());
  const std::string key = srv.key->private_path.string();
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return state.SkipWithError("forkpty failed");
  if (pid == 0) {
    ::execlp("ssh", "ssh", "-tt", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
             "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-i", key.c_str(), "-p",
             port.c_str(), "root@127.0.0.1", nullptr);
    ::_exit(127);
  }
  std::string seen;
  auto wait_for = [&](std::string_view what) {
    const auto deadline = Clock::now() + 20s;
    char buffer[4096];
    while (seen.find(what) == std::string::npos && Clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(1, left.count()))) <= 0) return false;
      const auto n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen.find(what) != std::string::npos;
  };
  auto write_all = [&](std::string_view text) {
    return ::write(master, text.data(), text.size()) == ssize_t(text.size());
  };
  write_all(kStartCat);
  if (!wait_for("READY")) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return state.SkipWithError(("the remote cat did not start: " + seen).c_str());
  }
  std::this_thread::sleep_for(300ms);
  std::vector<double> samples;
  auto paced = Clock::now();
  for (auto _ : state) {
    samples.clear();
    for (int i = 0; i < kSamples; ++i) {
      seen.clear();
      std::this_thread::sleep_until(paced);
      const auto start = Clock::now();
      paced = start + kTypingInterval;
      write_all("x");
      if (!wait_for("x")) break;
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  if (samples.size() != kSamples) return state.SkipWithError("no echo");
  const auto p = percentiles(samples);
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
  openssh_result = p;
}

BENCHMARK(BM_OpenSshEcho)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<1>);
BENCHMARK(BM_TarnodSshEcho)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<1>);
BENCHMARK(BM_TarnodSshEchoWire)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<1>);
BENCHMARK(BM_TarnodLocalEcho)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<1>);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (daemon_result && openssh_result)
    std::printf(
        "typed-input echo, %d bytes each: tarnod p50 %.0f us, p99 %.0f us; ssh -tt p50 %.0f us, p99 %.0f us; "
        "ratio p50 %.2f, p99 %.2f\n",
        kSamples, daemon_result->p50, daemon_result->p99, openssh_result->p50, openssh_result->p99,
        daemon_result->p50 / openssh_result->p50, daemon_result->p99 / openssh_result->p99);
  if (wire_result && openssh_result)
    std::printf("through wire.sock: tarnod p50 %.0f us, p99 %.0f us; ratio to ssh -tt p50 %.2f, p99 %.2f\n",
                wire_result->p50, wire_result->p99, wire_result->p50 / openssh_result->p50,
                wire_result->p99 / openssh_result->p99);
  if (local_result)
    std::printf("the same through tarnod to a local terminal: p50 %.0f us, p99 %.0f us\n", local_result->p50,
                local_result->p99);
  return 0;
}
