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
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>

#include "tarno/core/proxy/connect.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/json/json.hpp"
#include "tarno/testing/proxies.hpp"

#include "ssh_bench_setup.hpp"
#include "time_ratio_reporter.hpp"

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

}  // namespace

// The usual table, then the rounds per second of both and their ratio.
int main(int argc, char** argv) {
  tarno::bench::TimeRatioReporter reporter(
      "BM_TarnoProxiedConnectExec", "BM_OpenSshProxiedConnectExec", [](std::ostream& out, double ours, double theirs) {
        out << std::fixed << std::setprecision(1) << "tarnod  via danted connect+auth+exec: " << 1.0 / ours
            << " per second\n"
            << "openssh via danted connect+auth+exec: " << 1.0 / theirs << " per second\n"
            << std::setprecision(2) << "time per round, tarnod / openssh = " << ours / theirs << "\n";
      });
  return tarno::bench::run_benchmarks(argc, argv, reporter);
}
