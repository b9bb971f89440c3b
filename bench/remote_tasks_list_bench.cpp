// remote_tasks.list on a host whose journal holds 160 tasks and whose tmux
// server runs 20 panes, two of them with Codex in the foreground, through
// the real tarnod (control socket, the listing script with python3 reading
// the journal, the pane questions and the notification check), beside what
// a user types to see what runs in remote shells, over one OpenSSH control
// master to the same sshd (`ssh -S <master> host 'tmux list-panes -a …; ps
// -x …'`), 30 rounds each in the same run. The two are meant to stay within
// 2 times of each other (python3's start is the extra); the ratio is
// printed at the end. Needs root (for sshd), the OpenSSH server and client,
// tmux, python3 and sqlite3.
#include <benchmark/benchmark.h>

#include <iomanip>
#include <memory>
#include <ostream>

#include "ssh_bench_setup.hpp"
#include "tarno/testing/mux_servers.hpp"
#include "time_ratio_reporter.hpp"
#include "flags.hpp"

namespace {

constexpr int kPanes = 20;
constexpr int kJournalTasks = 160;
constexpr int kRounds = 30;

struct Setup {
  tarno::testing::TempDir dir;
  tarno::testing::MuxServers mux{dir.path()};
  // A HOME of its own: the machine's shell start-up files would otherwise
  // cost more than the listings, on both sides; the journal lives there.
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
    const auto enabled = tarnod.call("remote_tasks.enable", {{"target", tarnod.host_id}});
    if (enabled.value("result", nlohmann::json()) != true) {
      error = "remote_tasks.enable: " + enabled.dump();
      return;
    }
    const std::string home = dir.path().string();
    const std::string journal = home + "/.tarno-tasks-v1";
    const auto planted = mux.shell(
        "HOME=" + home + " TARNO_TASK_SCOPE=ssh:" + std::string(32, 'a') + " TARNO_TASK_SHELL=" + std::string(32, 'b') +
        " python3 " + journal + "/collector.py shell-start seed && sqlite3 " + journal +
        "/tasks.sqlite \"INSERT INTO tasks SELECT 'shell:' || printf('%032x', n), 'e', 'ssh:" + std::string(32, 'a') +
        "', '', 'b', 'shell', 'make', 'completed', '', strftime('%s','now') - n, strftime('%s','now') - n, 0, 0, '' "
        "FROM (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
        std::to_string(kJournalTasks - 1) + ") SELECT n FROM c)\"");
    if (planted.exit_code != 0) {
      error = "journal: " + planted.output;
      return;
    }
    const std::string codex = std::string(FAKE_AGENTS_DIR) + "/codex";
    const auto started = mux.shell("i=1; while [ $i -le " + std::to_string(kPanes) +
                                   " ]; do if [ $i -le 2 ]; then c='FAKE_AGENT_TITLES=1 exec " + codex +
                                   "'; else c=sh; fi; tmux new-session -d -s bench-$i \"$c\" || exit 1; "
                                   "i=$((i+1)); done");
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

void BM_TarnodTaskList(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    const auto listed = s.tarnod.call("remote_tasks.list", {{"target", s.tarnod.host_id}});
    const auto& tasks = listed["result"]["tasks"];
    // The journal's tasks and one open-pane task per Codex pane.
    if (!tasks.is_array() || tasks.size() != kJournalTasks + 2) {
      state.SkipWithError(("unexpected listing: " + listed.dump().substr(0, 400)).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TarnodTaskList)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<kRounds>)->UseRealTime();

void BM_OpenSshMasterPanes(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto argv = s.ssh({},
                      "tmux list-panes -a -F \"#{pane_id} #{pane_current_command} #{pane_title}\"; "
                      "ps -x -o pid=,tty=,etime=,comm=");
    (void)s.runtime->run_until(tarno::bench::run_quietly(std::move(argv)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSshMasterPanes)
    ->Unit(benchmark::kMillisecond)
    ->Apply(tarno::bench::iterations<kRounds>)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tarno::bench::TimeRatioReporter reporter(
      "BM_TarnodTaskList", "BM_OpenSshMasterPanes", [](std::ostream& out, double ours, double theirs) {
        out << std::fixed << std::setprecision(1) << "tarnod remote_tasks.list: " << ours * 1e3
            << " ms\nssh -S master 'tmux list-panes -a; ps -x': " << theirs * 1e3 << " ms\n"
            << std::setprecision(2) << "time per listing, tarnod / ssh = " << ours / theirs << "\n";
      });
  return tarno::bench::run_benchmarks(argc, argv, reporter);
}
