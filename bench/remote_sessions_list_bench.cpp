// remote_sessions.list with its activity query on a host running 20 tmux
// sessions, through the real tarnod (control socket, host gate, the tmux and
// screen listings at once, then the activity command), beside OpenSSH's
// client running the same three listings as one command over a control
// master connection (`ssh -S <master> host 'tmux ls; screen -ls; ps -x …'`),
// against the same sshd on loopback in the same run. The two are meant to
// stay within 2 times of each other; the ratio is printed at the end. Needs
// root (for sshd), the OpenSSH server and client, tmux and screen.
#include <benchmark/benchmark.h>

#include <iomanip>
#include <memory>
#include <ostream>

#include "ssh_bench_setup.hpp"
#include "time_ratio_reporter.hpp"
#include "tarno/testing/mux_servers.hpp"

namespace {

constexpr int kSessions = 20;

struct Setup {
  tarno::testing::TempDir dir;
  tarno::testing::MuxServers mux{dir.path()};
  // A HOME of its own: the machine's shell start-up files would otherwise
  // cost more than the listings, on both sides.
  tarno::bench::TarnodWithHost tarnod{{mux.sshd_setting() + " HOME=" + dir.path().string()}};
  std::string master;
  std::string error;
  std::unique_ptr<tarno::kernel::Runtime> runtime =
      std::make_unique<tarno::kernel::Runtime>(tarno::kernel::Runtime::Options{.workers = 1});

  Setup() {
    if (!tarnod.error.empty()) {
      error = tarnod.error;
      return;
    }
    if (tarno::testing::MuxServers::missing_tool()) {
      error = "tmux or screen is not installed";
      return;
    }
    const auto started = mux.shell("i=1; while [ $i -le " + std::to_string(kSessions) +
                                   " ]; do tmux new-session -d -s bench-$i sh || exit 1; i=$((i+1)); done");
    if (started.exit_code != 0) {
      error = "tmux: " + started.output;
      return;
    }
    master = (dir / "master").string();
    auto argv = ssh({"-o", "ControlMaster=yes", "-o", "ControlPersist=yes", "-f", "-N"});
    if (!runtime->run_until(tarno::bench::run_quietly(std::move(argv)))) error = "the ssh master did not start";
  }
  ~Setup() {
    if (!master.empty()) (void)tarno::testing::run_command(ssh({"-O", "exit"}));
  }

  std::vector<std::string> ssh(std::vector<std::string> extra, std::string command = {}) const {
    return tarnod.server.ssh_through(master, extra, std::move(command));
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_TarnodList(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    const auto listed = s.tarnod.call("remote_sessions.list", {{"target", s.tarnod.host_id}});
    const auto& sessions = listed["result"]["sessions"];
    if (!sessions.is_array() || sessions.size() != kSessions || !sessions[0].contains("activity")) {
      state.SkipWithError(("unexpected listing: " + listed.dump()).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TarnodList)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_OpenSshMasterList(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto argv = s.ssh({}, "tmux ls; screen -ls; ps -x -o pid=,ppid=,pgid=,tpgid=,stat=,comm=");
    // screen -ls exits 1 when it lists nothing, which is the last status.
    (void)s.runtime->run_until(tarno::bench::run_quietly(std::move(argv)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSshMasterList)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tarno::bench::TimeRatioReporter reporter(
      "BM_TarnodList", "BM_OpenSshMasterList", [](std::ostream& out, double ours, double theirs) {
        out << std::fixed << std::setprecision(1) << "tarnod remote_sessions.list: " << ours * 1e3
            << " ms\nssh -S master 'tmux ls; screen -ls; ps': " << theirs * 1e3 << " ms\n"
            << std::setprecision(2) << "time per listing, tarnod / ssh = " << ours / theirs << "\n";
      });
  return tarno::bench::run_benchmarks(argc, argv, reporter);
}
