// Serial consoles through the real daemon: 64 MiB typed into a serial
// console over a socat pty pair (terminal.input on the control socket, at
// most 16 KiB on the way),
// echoed by the far end and drained through stream.attach; beside it, in
// the same run, a plain write and read loop on the near end of the same
// kind of pair with the same echo, and a bare relay of two threads in this
// process that carries the same request lines and answers over one socket
// pair and the echo in frames over another: the two hops a console adds,
// with nothing else of a daemon. The daemon is the tarnod built beside this
// program (or $TARNOD).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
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
double best_relay = 0;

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

// A terminal.input request line for `session` but for its id, which the
// caller puts first: `{"id":N` and then this. It is encoded once: a desktop
// keeps its own encoder, and dumping 11 KB of JSON per piece would measure
// this client, not the daemon.
std::string input_line_after_id(const std::string& session, const std::string& token) {
  const json typed = {{"id", session}, {"data", tarno::text::base64::encode(block())}};
  const std::string line = json{{"id", 0}, {"method", "terminal.input"}, {"params", typed}, {"token", token}}.dump();
  return line.substr(std::string_view(R"({"id":0)").size()) + "\n";
}

// One echo of the 64 MiB: a thread types it a piece at a time, each request
// sent and its answer awaited by `send` (false when either fails), within
// the window, while this one takes the echo by `next` (the bytes of the
// next frame, none once the stream fails). Its time, or none when it
// stopped early.
template <class Send, class Next>
std::optional<Clock::duration> echo_round(const std::string& after_id, std::uint64_t& next_id, Send send, Next next) {
  const auto began = Clock::now();
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> got{0};
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < kBytes && !failed; sent += kChunk) {
      wait_for_room(sent, got, failed);
      std::string request = R"({"id":)" + std::to_string(next_id++);
      request += after_id;
      if (!send(request)) failed = true;
    }
  });
  while (got < kBytes && !failed) {
    const std::optional<std::size_t> bytes = next();
    if (!bytes) {
      failed = true;
      break;
    }
    got += *bytes;
  }
  failed = failed || got < kBytes;
  writer.join();
  if (failed) return std::nullopt;
  return Clock::now() - began;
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
  const std::string after_id = input_line_after_id(id, daemon.admin_token());
  std::uint64_t next_id = 1;
  std::uint64_t gaps = 0;
  for (auto _ : state) {
    const auto took = echo_round(
        after_id, next_id,
        [&](const std::string& request) {
          if (!input->send_raw(request)) return false;
          auto answer = input->read_response(std::chrono::milliseconds(30000));
          return answer && answer->contains("result");
        },
        [&]() -> std::optional<std::size_t> {
          auto frame = stream->read_frame(std::chrono::milliseconds(10000));
          if (!frame || frame->kind == 3 || frame->kind == 4) return std::nullopt;
          if (frame->kind == 2) ++gaps;
          return frame->kind == 1 ? frame->payload.size() : 0;
        });
    if (!took) {
      state.SkipWithError("the console stopped early");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
    best_daemon = std::max(best_daemon, mb_per_second(kBytes, *took));
  }
  state.counters["gaps"] = static_cast<double>(gaps);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
  daemon.call("terminal.close", {{"id", id}});
  daemon.stop();
}

// What the relay's client has read and not yet taken, as the daemon's
// client keeps it: answers by lines, frames by their length.
struct Inbox {
  int fd;
  std::string bytes;

  // More bytes, waiting at most 10 s for them.
  bool fill() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    char buffer[65'536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    bytes.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<std::string> line() {
    for (;;) {
      if (const auto lf = bytes.find('\n'); lf != std::string::npos) {
        std::string out = bytes.substr(0, lf);
        bytes.erase(0, lf + 1);
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }
  std::optional<std::string> frame() {
    for (;;) {
      std::uint32_t length = 0;
      if (bytes.size() >= 4) std::memcpy(&length, bytes.data(), 4);
      if (bytes.size() >= 4 && bytes.size() >= 4 + std::size_t{length}) {
        std::string out = bytes.substr(4, length);
        bytes.erase(0, 4 + std::size_t{length});
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }
};

bool write_exact(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The least a console's two hops can do: one thread takes each request line
// from the client's socket, finds and decodes its Base64 piece (no JSON
// parse, no session, no metrics), writes it to the line and answers; the
// other reads what the line has ready, up to 16 KiB, and sends it as one
// frame with a 4-byte length on the client's other socket.
class BareRelay {
 public:
  BareRelay(int line, int input, int stream) : line_(line), input_(input), stream_(stream) {
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    typing_ = std::thread([this] { take_input(); });
    echoing_ = std::thread([this] { send_echo(); });
  }
  ~BareRelay() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    ::shutdown(input_, SHUT_RDWR);
    typing_.join();
    echoing_.join();
    ::close(stop_);
  }

 private:
  void take_input() {
    std::string pending;
    std::vector<char> buffer(65'536);
    std::vector<char> piece(kChunk + 8);
    for (;;) {
      const ssize_t n = ::read(input_, buffer.data(), buffer.size());
      if (n <= 0) return;
      pending.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t at = 0;
      for (std::size_t end; (end = pending.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string_view request(pending.data() + at, end - at);
        constexpr std::string_view kData = R"("data":")";
        const std::size_t key = request.find(kData);
        if (key == std::string_view::npos) return;
        const std::size_t from = key + kData.size();
        const std::size_t to = request.find('"', from);
        const auto size = tarno::text::base64::decode_to(request.substr(from, to - from), piece.data());
        if (!size || !write_exact(line_, std::string_view(piece.data(), *size))) return;
        // The id is what follows `{"id":`.
        constexpr std::size_t kIdAt = std::string_view(R"({"id":)").size();
        const std::string_view id = request.substr(kIdAt, request.find(',') - kIdAt);
        std::string answer = R"({"id":)";
        answer += id;
        answer += ",\"result\":true}\n";
        if (!write_exact(input_, answer)) return;
      }
      pending.erase(0, at);
    }
  }

  void send_echo() {
    std::vector<char> frame(4 + kWindow);
    for (;;) {
      pollfd ready[2] = {{line_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(ready, 2, -1) <= 0 || ready[1].revents != 0) return;
      std::size_t used = 0;
      // What came together goes out as one frame.
      do {
        const ssize_t n = ::read(line_, frame.data() + 4 + used, kWindow - used);
        if (n <= 0) return;
        used += static_cast<std::size_t>(n);
      } while (used < kWindow && readable_now(line_));
      const auto length = static_cast<std::uint32_t>(used);
      std::memcpy(frame.data(), &length, 4);
      if (!write_exact(stream_, std::string_view(frame.data(), 4 + used))) return;
    }
  }

  const int line_, input_, stream_;
  int stop_ = -1;
  std::thread typing_, echoing_;
};

void BM_BareRelayEcho(benchmark::State& state) {
  EchoPair rig;
  if (auto failed = rig.start(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  FarEnd near(rig.pair->near());
  int input[2], stream[2];
  if (!near.is_open() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream) != 0) {
    state.SkipWithError("cannot open the near end or the sockets");
    return;
  }
  const std::string after_id = input_line_after_id("bench", "bench-token");
  std::uint64_t next_id = 1;
  {
    BareRelay relay(near.fd(), input[1], stream[1]);
    Inbox answers{input[0], {}};
    Inbox frames{stream[0], {}};
    for (auto _ : state) {
      const auto took = echo_round(
          after_id, next_id,
          [&](const std::string& request) {
            if (!write_exact(input[0], request)) return false;
            auto line = answers.line();
            if (!line) return false;
            const auto answer = json::parse(*line, nullptr, false);
            return !answer.is_discarded() && answer.contains("result");
          },
          [&]() -> std::optional<std::size_t> {
            auto frame = frames.frame();
            if (!frame) return std::nullopt;
            return frame->size();
          });
      if (!took) {
        state.SkipWithError("the relay stopped early");
        break;
      }
      state.SetIterationTime(std::chrono::duration<double>(*took).count());
      best_relay = std::max(best_relay, mb_per_second(kBytes, *took));
    }
  }
  for (int fd : {input[0], input[1], stream[0], stream[1]}) ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
}

BENCHMARK(BM_PlainPtyEcho)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<3>)->UseManualTime();
BENCHMARK(BM_BareRelayEcho)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<3>)->UseManualTime();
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
  if (best_daemon > 0 && best_plain > 0 && best_relay > 0)
    std::printf(
        "the bare relay of the same two hops %.1f MB/s: %.0f%% of the plain loop; serial console %.0f%% of it\n",
        best_relay, 100.0 * best_relay / best_plain, 100.0 * best_daemon / best_relay);
  return 0;
}
