// A fresh SSH connection, key authentication and one exec of `true`, per
// iteration, through tarnod's SSH layer and through OpenSSH's own client
// (`ssh -o ControlMaster=no host true`), against the same sshd on loopback
// in the same run. The two are meant to stay within 1.3 times of each other;
// the ratio is printed at the end. Needs root (for sshd) and the OpenSSH
// server and client.
#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>

#include "tarno/core/ssh/connection.hpp"
#include "tarno/core/storage/known_hosts_store.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/process.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/protocol/identity.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarno/testing/temp_dir.hpp"

#include "ssh_bench_setup.hpp"
#include "time_ratio_reporter.hpp"

namespace {

namespace asio = boost::asio;
namespace ssh = tarno::core::ssh;

using Setup = tarno::bench::SshBenchSetup;

Setup& setup() {
  static Setup s;
  return s;
}

asio::awaitable<bool> tarno_round(Setup& s) {
  ssh::ConnectRequest request;
  request.host = s.host;
  request.verifier = s.verifier();
  request.shared = s.shared;
  co_return co_await tarno::bench::exec_true(std::move(request));
}

asio::awaitable<bool> openssh_round(Setup& s) {
  auto running = tarno::bench::run_quietly(tarno::bench::openssh_true(s));
  co_return co_await std::move(running);
}

void BM_TarnoConnectExec(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(("sshd unavailable: " + s.error).c_str());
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
BENCHMARK(BM_TarnoConnectExec)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_OpenSshConnectExec(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(("sshd unavailable: " + s.error).c_str());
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
BENCHMARK(BM_OpenSshConnectExec)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

// The usual table, then the rounds per second of both and their ratio.
int main(int argc, char** argv) {
  tarno::bench::TimeRatioReporter reporter(
      "BM_TarnoConnectExec", "BM_OpenSshConnectExec", [](std::ostream& out, double ours, double theirs) {
        out << std::fixed << std::setprecision(1) << "tarnod  connect+auth+exec: " << 1.0 / ours << " per second\n"
            << "openssh connect+auth+exec: " << 1.0 / theirs << " per second\n"
            << std::setprecision(2) << "time per round, tarnod / openssh = " << ours / theirs << "\n";
      });
  return tarno::bench::run_benchmarks(argc, argv, reporter);
}
