// 256 MiB through an Android forward of tarnod, beside Debian's
// `adb forward tcp:L tcp:T` through the same adb server, to the same fake
// device's "tcp:T" service and the same loopback sink; and, as a bound for
// any relay, the bytes written by this program itself to the server's
// connection for "tcp:T", the one tarnod's forward copies into. Rounds of
// the sides alternate, so that the machine's drift falls on all; the best
// round of each gives its MB/s and the ratio (ours / adb's), and the
// medians are printed beside them.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "flags.hpp"
#include "tarno/testing/loopback.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/fake_adb_device.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "android_bench_support.hpp"
#include "tarnod_bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBytes = 256u << 20;

// Reads every connection to its end, counting the bytes.
class Sink {
 public:
  Sink()
      : fd_(tarno::testing::loopback_socket(0, true)),
        port_(tarno::testing::local_port(fd_)),
        thread_([this] { run(); }) {}
  ~Sink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  void reset() { received_ = 0; }
  bool wait_for(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lk(mutex_);
    return cv_.wait_for(lk, limit, [&] { return received_ >= n; });
  }

 private:
  void run() {
    std::vector<char> buffer(1 << 20);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      while (!stop_) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        const auto n = ::read(c, buffer.data(), buffer.size());
        if (n <= 0) break;
        std::lock_guard lk(mutex_);
        received_ += static_cast<std::size_t>(n);
        cv_.notify_all();
      }
      ::close(c);
    }
  }
  int fd_;
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t received_ = 0;
  std::thread thread_;
};

std::unique_ptr<tarno::testing::AdbServerProcess> server;
std::unique_ptr<tarno::testing::FakeAdbDevice> fake;
std::optional<tarno::testing::Daemon> daemon_process;
std::unique_ptr<Sink> sink;
std::uint16_t ours_port = 0, adb_port = 0;
std::string serial;
// Round times of tarnod's forward, adb's forward and the server's own
// device connection.
enum Side { kOurs, kAdb, kServer };
std::vector<double> seconds[3];

// A request to the adb server on `fd` and its OKAY.
bool request(int fd, const std::string& service) {
  char length[5];
  std::snprintf(length, sizeof length, "%04zx", service.size());
  const std::string text = length + service;
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
  char status[4];
  for (std::size_t got = 0; got < sizeof status;) {
    const auto n = ::recv(fd, status + got, sizeof status - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(status, 4) == "OKAY";
}

// A connection that carries bytes to the sink: to a forward's port, or the
// server's "tcp:" service itself, which tarnod's forward relays to (the most
// any relay through the server can reach).
int connect_side(Side side) {
  const std::uint16_t port = side == kOurs ? ours_port : side == kAdb ? adb_port : server->port();
  const int fd = tarno::testing::loopback_socket(port, false);
  if (fd < 0 || side != kServer) return fd;
  if (request(fd, "host:transport:" + serial) && request(fd, "tcp:" + std::to_string(sink->port()))) return fd;
  ::close(fd);
  return -1;
}

// Sends kBytes and waits until the sink has them all.
bool push(Side side) {
  sink->reset();
  const int fd = connect_side(side);
  if (fd < 0) return false;
  std::vector<char> chunk(1 << 20, 'b');
  bool ok = true;
  for (std::size_t sent = 0; ok && sent < kBytes;) {
    const auto n = ::send(fd, chunk.data(), std::min(chunk.size(), kBytes - sent), MSG_NOSIGNAL);
    if (n <= 0)
      ok = false;
    else
      sent += static_cast<std::size_t>(n);
  }
  ok = ok && sink->wait_for(kBytes, std::chrono::seconds(120));
  ::close(fd);
  return ok;
}

// A round: one side, one push of kBytes.
void BM_AndroidForward(benchmark::State& state) {
  const auto side = static_cast<Side>(state.range(0));
  for (auto _ : state) {
    const auto began = Clock::now();
    if (!push(side)) {
      state.SkipWithError("the bytes did not all arrive");
      return;
    }
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    seconds[side].push_back(took);
    state.SetIterationTime(took);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
// 0: tarnod, 1: adb forward, 2: the server's device connection.
// Twice over in ABCCBA order, so that a load that drifts weighs on each side alike.
BENCHMARK(BM_AndroidForward)
    ->ArgNames({"side"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int round = 0; round < 2; ++round)
        for (const int side : {kOurs, kAdb, kServer, kServer, kAdb, kOurs}) b->Args({side});
    })
    ->Unit(benchmark::kMillisecond)
    ->Apply(tarno::bench::iterations<1>)
    ->UseManualTime();

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::uint16_t free_port() {
  const int fd = tarno::testing::loopback_socket(0, true);
  const auto port = tarno::testing::local_port(fd);
  ::close(fd);
  return port;
}

int fail(const char* why) {
  std::fprintf(stderr, "android_forward_bench: %s\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  fake = tarno::testing::FakeAdbDevice::start(
      {.banner = "device::ro.product.name=fake;ro.product.model=Fake;ro.product.device=fake;features=shell_v2,cmd",
       .shell_prelude =
           "getprop() { case \"$1\" in ro.serialno) echo BENCH;; ro.product.model) echo Bench;; esac; }; "});
  auto started = tarno::testing::AdbServerProcess::start();
  if (!fake || !started) return fail(started ? "the fake device did not start" : started.error().c_str());
  server = std::move(*started);
  const auto connected = tarno::bench::connect_device(*server, fake->port());
  if (!connected) return fail("the adb server did not take the fake device");
  serial = *connected;
  sink = std::make_unique<Sink>();

  adb_port = free_port();
  if (!server->run_client("-s " + serial + " forward tcp:" + std::to_string(adb_port) +
                          " tcp:" + std::to_string(sink->port())))
    return fail("adb forward failed");

  tarno::testing::TempDir dir;
  auto daemon = tarno::testing::Daemon::start(tarno::bench::android_daemon(dir.path(), *server));
  if (!daemon) return fail(daemon.error().c_str());
  daemon_process.emplace(std::move(*daemon));
  const auto call = [](std::string_view method, const nlohmann::json& params) {
    auto got = daemon_process->call(method, params, std::chrono::seconds(30));
    return got && got->contains("result") ? (*got)["result"] : nlohmann::json();
  };
  const auto available = call("android.available", nlohmann::json::object());
  if (!available.is_array() || available.empty()) return fail("tarnod lists no device");
  const auto attached = call("android.connect_existing", {{"transport_id", available[0]["id"]}});
  const auto rule = call("tunnels.save", {{"rule",
                                           {{"id", ""},
                                            {"name", "bench"},
                                            {"kind", "adb"},
                                            {"host_id", "adb:" + attached.value("id", "")},
                                            {"listen_address", "127.0.0.1"},
                                            {"listen_port", 0},
                                            {"target_address", "127.0.0.1"},
                                            {"target_port", sink->port()}}}});
  const auto running = call("tunnels.start", {{"id", rule.value("id", "")}});
  ours_port = static_cast<std::uint16_t>(running.value("listen_port", 0));
  if (ours_port == 0) return fail("the tarnod forward did not start");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double mb = static_cast<double>(kBytes) / 1e6;
  const auto rate = [&](double took) { return took > 0 ? mb / took : 0.0; };
  const auto best = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
  };
  const double a = best(seconds[kOurs]), b = best(seconds[kAdb]), c = best(seconds[kServer]);
  const double ma = median(seconds[kOurs]), mb_adb = median(seconds[kAdb]);
  std::printf(
      "256 MiB through the tarnod Android forward: %.1f MB/s; adb forward: %.1f MB/s; ratio %.3f "
      "(medians %.1f and %.1f MB/s, ratio %.3f); the server's device connection alone: %.1f MB/s\n",
      rate(a), rate(b), a > 0 ? b / a : 0.0, rate(ma), rate(mb_adb), ma > 0 ? mb_adb / ma : 0.0, rate(c));
  daemon_process->stop();
  daemon_process.reset();
  sink.reset();
  server.reset();
  fake.reset();
  return 0;
}
