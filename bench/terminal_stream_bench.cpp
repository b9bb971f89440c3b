// Terminal output through the real daemon: `cat` of a 256 MiB file inside a
// local terminal of tarnod, drained through stream.attach on the control
// socket and through an output stream of wire.sock under credit, beside
// `cat` of the same file into a bare PTY read loop, in the same run. The
// daemon is the tarnod built beside this program (or $TARNOD).
#include <benchmark/benchmark.h>

#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnod_bench_support.hpp"
#include "tarno/api/records.hpp"
#include "tarno/kernel/process.hpp"
#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarno/testing/wire_client.hpp"
#include "tarno/wire/codec.hpp"
#include "tarno/text/base64.hpp"
#include "flags.hpp"

namespace {

using tarno::bench::cat_file;
using tarno::bench::kCatBytes;
using tarno::bench::tarnod;

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Times how fast the bytes of one large file travel from `cat` to a reader by three routes:
// stream.attach frames, a wire.sock stream, and a plain read loop on a PTY. Both daemon benchmarks
// build a ShellTerminal, type a command into its shell and read until an end marker shows up in
// the last bytes received; the bare one reads until the PTY gives no more. Each pass reports its
// own wall time and may raise a global best rate, which main compares once the benchmarks have
// run.
constexpr std::string_view kEnd = "BENCH-END";

std::string base64(std::string_view bytes) { return tarno::text::base64::encode(bytes); }

// The best rate of each path, for the comparison printed at the end.
double best_daemon = 0;
double best_wire = 0;
double best_bare = 0;

// Decimal megabytes, not MiB: 268,435,456 bytes in 0.5 s give 536.9 MB/s.
double mb_per_second(std::size_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

// A tarnod with one local /bin/sh terminal that does not echo.
struct ShellTerminal {
  tarno::testing::TempDir dir;
  // Empty until open() has started the daemon, which is how the destructor knows whether there is
  // anything to stop. Declared after `dir`, so it is destroyed before the directory that holds its
  // data.
  std::optional<tarno::testing::Daemon> daemon;
  std::string id;

  // Returns an empty string on success and the reason otherwise; `id` may be used only after
  // success. A failure after the daemon has started leaves `daemon` set, so the destructor still
  // stops it.
  std::string open() {
    auto started = tarno::testing::Daemon::start({tarnod(), dir / "data", dir.path(), {}});
    if (!started) return "cannot start tarnod: " + started.error();
    daemon.emplace(std::move(*started));
    auto set = daemon->call("settings.update", {{"shell", "/bin/sh"}});
    auto opened = daemon->call("terminal.open", json::object());
    if (!set || !opened || !opened->contains("result")) return "cannot open a terminal";
    // The id comes from the session in focus, not from the reply to terminal.open, so nothing else
    // may take the focus between the two calls.
    id = daemon->focused_session();
    if (!type("stty -echo\n")) return "cannot type";
    return {};
  }
  // The bytes go as base64 inside the JSON request. True means the daemon answered with a result,
  // not that the shell has acted on the text.
  bool type(const std::string& text) {
    auto typed = daemon->call("terminal.input", {{"id", id}, {"data", base64(text)}});
    return typed && typed->contains("result");
  }
  // The shell drops the two quotes, so echo prints BENCH-END while the typed text never contains
  // that string. An echoed command line therefore cannot be mistaken for the end of the output.
  std::string cat_command() const { return "cat " + cat_file().string() + "; echo BENCH''-END\n"; }
  ~ShellTerminal() {
    if (!daemon) return;
    daemon->call("terminal.close", {{"id", id}});
    daemon->stop();
  }
};

void BM_DaemonTerminalCat(benchmark::State& state) {
  ShellTerminal terminal;
  if (auto failed = terminal.open(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  auto& daemon = terminal.daemon;
  // One attach serves all iterations. It is sent before the first command is typed, and the stream
  // is read here while type() makes its own calls through the daemon object.
  auto stream = daemon->connect();
  if (!stream || !stream->send_request(1, "stream.attach", {{"id", terminal.id}}, &daemon->admin_token())) {
    state.SkipWithError("cannot attach");
    return;
  }

  std::uint64_t drained = 0, gaps = 0;
  for (auto _ : state) {
    // The clock starts before the typing, so the input call and the shell's start of cat are part
    // of the time.
    const auto began = Clock::now();
    if (!terminal.type(terminal.cat_command())) {
      state.SkipWithError("cannot type");
      return;
    }
    std::uint64_t got = 0;
    std::string tail;
    // The marker may be split over two frames, so the search runs over a tail carried from frame
    // to frame: "BENCH" ending one and "-END" opening the next still match. The tail is cut to 64
    // bytes before each search, so what follows the marker in its frame must be short: 9 bytes of
    // marker and a CR LF leave 53 for the prompt. A fresh tail per iteration keeps the previous
    // marker out.
    while (tail.find(kEnd) == std::string::npos) {
      auto frame = stream->read_frame(std::chrono::milliseconds(30000));
      // Kinds 3 and 4 end the run, as does a wait of 30 seconds without a frame. Kind 2 is counted
      // as a gap, and kind 1 carries the output.
      if (!frame || frame->kind == 3 || frame->kind == 4) {
        state.SkipWithError("the stream ended early");
        return;
      }
      if (frame->kind == 2) ++gaps;
      if (frame->kind != 1) continue;
      got += frame->payload.size();
      tail += frame->payload;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    const auto took = Clock::now() - began;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    best_daemon = std::max(best_daemon, mb_per_second(kCatBytes, took));
    drained += got;
  }
  // Bytes received per iteration, with the marker and the shell's prompt among them, so it need
  // not equal the file's size. The throughput below is reckoned from the file's size instead.
  state.counters["drained"] = static_cast<double>(drained) / static_cast<double>(state.iterations());
  state.counters["gaps"] = static_cast<double>(gaps);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kCatBytes));
}

void BM_WireTerminalCat(benchmark::State& state) {
  ShellTerminal terminal;
  if (auto failed = terminal.open(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  auto client = tarno::testing::WireClient::connect(terminal.dir / "data" / "wire.sock");
  if (!client || !client->hello(terminal.daemon->admin_token())) {
    state.SkipWithError("cannot say hello on wire.sock");
    return;
  }
  constexpr std::uint32_t kStream = 1;
  // Credit is counted in units of one frame; the client keeps the window
  // near its ceiling, as a desktop that keeps up would.
  constexpr std::uint32_t kCeiling = 4'194'304;
  // The client's own count of the credit still open, starting at the amount granted below. It
  // lives outside the loop because the stream, and so its credit, carries over from one iteration
  // to the next.
  std::uint64_t credit = kCeiling;
  if (!client->send_open(kStream, {terminal.id, 0}) || !client->send_credit(kStream, kCeiling)) {
    state.SkipWithError("cannot open the stream");
    return;
  }
  std::uint64_t gaps = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    if (!terminal.type(terminal.cat_command())) {
      state.SkipWithError("cannot type");
      return;
    }
    std::string tail;
    while (tail.find(kEnd) == std::string::npos) {
      auto frame = client->read_frame(std::chrono::milliseconds(30000));
      if (!frame || frame->kind == tarno::wire::FrameKind::close) {
        state.SkipWithError("the stream ended early");
        return;
      }
      if (frame->kind != tarno::wire::FrameKind::data) continue;
      auto chunk = tarno::wire::decode<tarno::api::TerminalOutputChunk>(client->codec(), frame->payload);
      if (!chunk) {
        state.SkipWithError("a chunk that does not decode");
        return;
      }
      if (chunk->gap) ++gaps;
      tail.append(chunk->data.begin(), chunk->data.end());
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
      // Each data frame costs one unit here, whatever its length. The min keeps the unsigned count
      // from wrapping when less than a unit is left.
      credit -= std::min<std::uint64_t>(credit, tarno::wire::kCreditUnit);
      // Credit is renewed only below half the ceiling, 2,097,152, so that one message covers many
      // frames. At 2,097,000 left, the top-up is 2,097,304 and the count is back at 4,194,304.
      if (credit < kCeiling / 2) {
        const auto top_up = static_cast<std::uint32_t>(kCeiling - credit);
        if (!client->send_credit(kStream, top_up)) {
          state.SkipWithError("cannot send credit");
          return;
        }
        credit += top_up;
      }
    }
    const auto took = Clock::now() - began;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    best_wire = std::max(best_wire, mb_per_second(kCatBytes, took));
  }
  state.counters["gaps"] = static_cast<double>(gaps);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kCatBytes));
}

void BM_BarePtyCat(benchmark::State& state) {
  const auto file = cat_file();
  std::vector<char> buffer(16'384);
  for (auto _ : state) {
    const auto began = Clock::now();
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      state.SkipWithError("openpty failed");
      return;
    }
    tarno::kernel::ProcessOptions options;
    options.argv = {"/bin/cat", file.string()};
    // cat gets the slave as all three standard streams and as its controlling terminal, as a
    // program in a real terminal would.
    options.in = options.out = options.err = tarno::kernel::Stdio::from_fd(slave);
    options.controlling_terminal = slave;
    auto child = tarno::kernel::spawn_process_blocking(options);
    ::close(slave);
    if (!child) {
      state.SkipWithError("cannot start cat");
      ::close(master);
      return;
    }
    // On Linux this read fails once the last slave descriptor is closed, which is how the loop
    // learns that cat has ended. The parent's copy had to be closed after the spawn, or the read
    // would block for good.
    while (::read(master, buffer.data(), buffer.size()) > 0) {
    }
    ::close(master);
    const auto took = Clock::now() - began;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    best_bare = std::max(best_bare, mb_per_second(kCatBytes, took));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kCatBytes));
}

// With manual time the table shows what SetIterationTime was given, so each pass of the loops must
// call it.
BENCHMARK(BM_BarePtyCat)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<5>)->UseManualTime();
BENCHMARK(BM_DaemonTerminalCat)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<5>)->UseManualTime();
BENCHMARK(BM_WireTerminalCat)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<5>)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A best rate of 0 means that benchmark finished no iteration, for instance because a filter
  // left it out; the line is then dropped and nothing is divided by zero. 300 against 400 MB/s
  // prints 75%.
  if (best_daemon > 0 && best_bare > 0)
    std::printf("cat of 256 MiB, best of each: daemon stream %.0f MB/s, bare PTY %.0f MB/s: %.0f%%\n", best_daemon,
                best_bare, 100.0 * best_daemon / best_bare);
  if (best_wire > 0 && best_daemon > 0)
    std::printf("cat of 256 MiB, best of each: wire.sock stream %.0f MB/s, stream.attach %.0f MB/s: %.0f%%\n",
                best_wire, best_daemon, 100.0 * best_wire / best_daemon);
  return 0;
}
