// A fresh SSH connection through danted (SOCKS5 on loopback), key
// authentication and one exec of `true`, per iteration: through tarnod's
// proxy connector and SSH layer, and through OpenSSH's client with
// `ProxyCommand nc -X 5 -x <danted> %h %p`, against the same sshd and the
// same danted in the same run. danted offers "no authentication" here,
// since OpenBSD nc has no SOCKS5 username login. The two are meant to stay
// within 1.3 times of each other; the ratio is printed at the end. Needs
// root (for sshd and danted), OpenSSH, dante-server and netcat-openbsd.
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>

#include "tarno/core/proxy/connect.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/json/json.hpp"
#include "tarno/testing/proxies.hpp"

#include "ssh_bench_setup.hpp"

namespace {

namespace asio = boost::asio;
namespace ssh = tarno::core::ssh;

struct Setup : tarno::bench::SshBenchSetup {
  tarno::testing::TempDir socks_dir;
  tarno::testing::Proxy socks;
  tarno::protocol::proxy::ProxyProfile profile;

  Setup() {
    if (!error.empty()) return;
    auto started = tarno::testing::start_danted(socks_dir.path(), false);
    if (!started) {
      error = started.error();
      return;
    }
    socks = std::move(*started);
    profile.name = "danted";
    profile.address = "127.0.0.1";
    profile.port = socks->port();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

asio::awaitable<bool> tarno_round(Setup& s) {
  ssh::ConnectRequest request;
  request.host = s.host;
  request.verifier = s.verifier();
  request.shared = s.shared;
  ssh::ProxyRoute route;
  route.profile_json = tarno::json::write(s.profile);
  route.connect = [profile = s.profile](std::string address, std::uint16_t port) {
    return tarno::core::proxy::connect(profile, std::nullopt, std::move(address), port);
  };
  request.proxy = std::move(route);
  co_return co_await tarno::bench::exec_true(std::move(request));
}

asio::awaitable<bool> openssh_round(Setup& s) {
  auto running = tarno::bench::run_quietly(tarno::bench::openssh_true(
      s, {"ProxyCommand=nc -X 5 -x 127.0.0.1:" + std::to_string(s.socks->port()) + " %h %p"}));
  co_return co_await std::move(running);
}

void BM_TarnoProxiedConnectExec(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(("set-up failed: " + s.error).c_str());
    return;
  }
  for (auto _ : state) {
    if (!s.runtime->run_until(tarno_round(s))) {
      state.SkipWithError("the tarnod round failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TarnoProxiedConnectExec)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_OpenSshProxiedConnectExec(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(("set-up failed: " + s.error).c_str());
    return;
  }
  for (auto _ : state) {
    if (!s.runtime->run_until(openssh_round(s))) {
      state.SkipWithError("the ssh round failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSshProxiedConnectExec)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// Prints the usual table, then the rounds per second of both and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred)
        times_[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ours = times_.find("BM_TarnoProxiedConnectExec"), theirs = times_.find("BM_OpenSshProxiedConnectExec");
    if (ours == times_.end() || theirs == times_.end()) return;
    auto& out = GetOutputStream();
    out << std::fixed << std::setprecision(1) << "tarnod  via danted connect+auth+exec: " << 1.0 / ours->second
        << " per second\n"
        << "openssh via danted connect+auth+exec: " << 1.0 / theirs->second << " per second\n"
        << std::setprecision(2) << "time per round, tarnod / openssh = " << ours->second / theirs->second << "\n";
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
