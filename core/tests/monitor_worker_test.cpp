// The monitor worker: frames read from a scripted SSH transport, the Unix
// collector as a local child, and the collector over SSH on a loopback sshd
// under bash, dash (one-shot) and BusyBox sh.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tarno/testing/eventually.hpp"
#include "ssh_host_fixture.hpp"
#include "tarno/core/monitor/methods.hpp"
#include "tarno/core/monitor/parser.hpp"
#include "tarno/core/monitor/worker.hpp"
#include "tarno/kernel/runtime.hpp"

namespace tarno::core::monitor::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ssh::ChannelEvent;
using Kind = ChannelEvent::Kind;

// Ordinary channel output. The collector's frames arrive as this kind of event, in whatever chunks
// a test cuts them.
ChannelEvent data(std::string bytes) { return {Kind::data, std::move(bytes)}; }
// Filler of n bytes on the channel's extended-data stream, which the worker counts towards its
// stderr limit and keeps out of the frame.
ChannelEvent error_bytes(std::size_t n) { return {Kind::extended_data, std::string(n, 'e')}; }

// Runs a Worker on a Script of channel events, so neither a process nor a network is involved and
// each chunk boundary is chosen by the test.
class WorkerFrames : public ::testing::Test {
 protected:
  // Builds a fresh script and worker on each call, so bytes left by one case cannot leak into the
  // next. Both stay in members afterwards, which lets a test look at what the worker still holds
  // once the frame is out.
  std::expected<std::string, std::string> frame(std::vector<ChannelEvent> events, std::string delimiter = "@end\n") {
    script = std::make_shared<Script>();
    for (auto& e : events) script->events.push_back(std::move(e));
    worker.emplace(Worker::scripted(script));
    return runtime.run_until(worker->frame(delimiter));
  }
  // Declared before the worker, so it is destroyed after it: members go in reverse order, and the
  // worker never outlives the runtime that drives it.
  kernel::Runtime runtime{{.workers = 1}};
  std::shared_ptr<Script> script;
  std::optional<Worker> worker;
};

TEST_F(WorkerFrames, LineEndsMarkersAndLimits) {
  // CRLF becomes a bare line feed in the body and in the marker line alike, so a delimiter written
  // with "\n" matches either form.
  EXPECT_EQ(frame({data("a\r\n@end\r\n")}).value(), "a\n@end\n");
  // A carriage return at the end of one chunk and its line feed in the next.
  EXPECT_EQ(frame({data("a\r"), data("\n@end\r"), data("\n")}).value(), "a\n@end\n");
  // The marker counts only at the start of a line. In "x@end" it is content, and the frame runs on
  // to the next line that is exactly the marker.
  EXPECT_EQ(frame({data("x@end\nmore\n@end\n")}).value(), "x@end\nmore\n@end\n");
  EXPECT_EQ(frame({data("@end\nnext")}).value(), "@end\n");
  EXPECT_EQ(worker->pending(), 4u);  // what followed stays for the next frame
  // 8,192 bytes of stderr are still accepted. The next case sends 8,000 + 193 = 8,193 in two
  // chunks, so the limit applies to the running total and not to one event.
  EXPECT_EQ(frame({error_bytes(8192), data("@end\n")}).value(), "@end\n");
  EXPECT_EQ(frame({error_bytes(8000), error_bytes(193), data("@end\n")}).error(), "Monitor stderr exceeds limit");
  // 262,145 is one byte over 256 KiB. At exactly 262,144 the size is accepted and the error is a
  // different one: the script runs out before any marker came.
  EXPECT_EQ(frame({data(std::string(262'145, 'x'))}).error(), "Monitor output exceeds limit");
  EXPECT_EQ(frame({data(std::string(262'144, 'x'))}).error(), "Remote monitor unavailable");
  ChannelEvent status{Kind::exit_status};
  status.exit_status = 0;
  // An exit status of 0 does not turn a half frame into a result; without the marker, the end of
  // the stream is a failure.
  EXPECT_EQ(frame({data("half"), status, {Kind::eof}}).error(), "Remote monitor unavailable");
  EXPECT_EQ(frame({data("half"), {Kind::closed}}).error(), "Remote monitor unavailable");
}

TEST_F(WorkerFrames, SampleWritesTheRequestAndReturnsTheFrameWithItsSize) {
  script = std::make_shared<Script>();
  // Mixes three things to be cleaned up or held back: CRLF line ends, a byte that is not UTF-8,
  // and text after the marker.
  script->events.push_back(data("@os\r\nLinux\r\n\xff\r\n@end\r\nnext"));
  worker.emplace(Worker::scripted(script));
  auto sampled = runtime.run_until(worker->sample("BD"));
  ASSERT_TRUE(sampled) << sampled.error();
  EXPECT_EQ(script->written, "BD\n");
  // The size is taken after the carriage returns are gone but before the bad byte is replaced: 4 +
  // 6 + 2 + 5 = 17. The raw frame has 21 bytes, and the returned text has 19 because the
  // replacement character takes three.
  EXPECT_EQ(sampled->bytes, 17u);
  EXPECT_EQ(sampled->text, "@os\nLinux\n\xef\xbf\xbd\n@end\n");
  runtime.run_until(worker->close());
  // close() sends the quit line on the same channel, so it appears after the request in what was
  // written.
  EXPECT_EQ(script->written, "BD\nQ\r\n");
  // A Windows worker sends no request line.
  auto windows = std::make_shared<Script>();
  windows->events.push_back(data("{}\n@end\n"));
  Worker w = Worker::scripted(windows, true);
  EXPECT_TRUE(w.oneshot());
  EXPECT_TRUE(runtime.run_until(w.sample("B")));
  EXPECT_EQ(windows->written, "");
}

// Looks in /proc, so it needs Linux. A child that has exited but was not yet waited for is still
// listed there, so a false result also means it was reaped. It works for the SSH tests too, since
// their sshd runs on this machine.
bool process_exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

TEST(MonitorLocalWorker, ServesSeveralRequestsAndIsKilledWhenDropped) {
  // A write to a collector that has gone would otherwise end the whole test process by signal.
  // Ignored, it comes back as an error from the write.
  std::signal(SIGPIPE, SIG_IGN);
  kernel::Runtime runtime{{.workers = 2}};
  // With no connection the collector is started as a local child.
  auto launched = runtime.run_until(Worker::launch("B", nullptr, false));
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_FALSE(launched->oneshot());
  auto first = runtime.run_until(launched->sample("BDPHA"));
  ASSERT_TRUE(first) << first.error();
  auto sample = parser::parse_unix(first->text);
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample->os, "Linux");
  EXPECT_FALSE(sample->processes.empty());
  EXPECT_FALSE(sample->disks.empty());
  ASSERT_TRUE(sample->collector_pid);
  const pid_t collector = static_cast<pid_t>(*sample->collector_pid);
  auto second = runtime.run_until(launched->sample("B"));
  ASSERT_TRUE(second) << second.error();
  // The same pid in both frames shows that one process served both requests, rather than a new one
  // for each.
  EXPECT_EQ(parser::parse_unix(second->text)->collector_pid, sample->collector_pid);
  EXPECT_TRUE(process_exists(collector));
  { Worker dropped = std::move(*launched); }
  // The worker was moved into an inner scope and destroyed there without close(). The process may
  // take a moment to disappear, hence the polling before the final check.
  tarno::testing::eventually([&] { return !(process_exists(collector)); });
  EXPECT_FALSE(process_exists(collector));

  // The other way to end a collector: close() on a worker that still exists.
  auto closing = runtime.run_until(Worker::launch("B", nullptr, false));
  ASSERT_TRUE(closing);
  auto again = runtime.run_until(closing->sample("B"));
  ASSERT_TRUE(again);
  const pid_t pid = static_cast<pid_t>(*parser::parse_unix(again->text)->collector_pid);
  runtime.run_until(closing->close());
  tarno::testing::eventually([&] { return !(process_exists(pid)); });
  EXPECT_FALSE(process_exists(pid));
}

// A directory for sshd's SetEnv PATH: every program of /usr/bin and /bin
// but bash, with `sh` the given shell (or every BusyBox applet).
fs::path shell_path(const fs::path& dir, const std::string& shell) {
  fs::create_directories(dir);
  if (shell == "busybox") {
    // Links each applet into the directory by symbolic link. If BusyBox cannot be run, the empty
    // path tells the caller to skip.
    auto installed = testing::run_command({"busybox", "--install", "-s", dir.string()});
    if (!installed || installed->exit_code != 0) return {};
    return dir;
  }
  for (const char* bin : {"/usr/bin", "/bin"}) {
    for (const auto& entry : fs::directory_iterator(bin)) {
      const auto name = entry.path().filename();
      // The existence check matters where both directories hold the same name, as when /bin is a
      // link to /usr/bin: creating a second link would throw. "sh" is left out here because it is
      // linked to the chosen shell below.
      if (name == "bash" || name == "rbash" || name == "sh" || fs::exists(dir / name)) continue;
      fs::create_symlink(entry.path(), dir / name);
    }
  }
  fs::create_symlink("/bin/" + shell, dir / "sh");
  return dir;
}

class MonitorSshWorker : public testing::SshHostTest {};

TEST_F(MonitorSshWorker, CollectorUnderBashDashAndBusybox) {
  if (!fs::exists("/bin/dash")) GTEST_SKIP() << "dash is not installed";
  struct Case {
    std::string shell;
    bool oneshot;
  };
  // An empty shell adds no PATH setting. BusyBox comes last, so a skip for its absence happens
  // only after the other two cases have run.
  const Case cases[] = {{"", false}, {"dash", true}, {"busybox", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell.empty() ? "bash" : c.shell);
    std::vector<std::string> config;
    if (!c.shell.empty()) {
      const fs::path path = shell_path(dir / ("path-" + c.shell), c.shell);
      if (path.empty()) GTEST_SKIP() << "busybox is not installed";
      config.push_back("SetEnv PATH=" + path.string());
    }
    // Each case needs its own server configuration, so the previous sshd goes before the next one
    // starts.
    sshd.reset();
    ASSERT_TRUE(start_sshd(config)) << reason;
    auto connection = trusted_connection(host_profile("monitor-" + (c.shell.empty() ? std::string("bash") : c.shell)));
    ASSERT_TRUE(connection);
    auto launched = runtime.run_until(Worker::launch("B", connection, false));
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_EQ(launched->oneshot(), c.oneshot);
    EXPECT_FALSE(launched->windows());
    auto first = runtime.run_until(launched->sample("BDPHAI"));
    ASSERT_TRUE(first) << first.error();
    auto sample = parser::parse_unix(first->text);
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_EQ(sample->os, "Linux");
    EXPECT_TRUE(sample->cpu);
    EXPECT_TRUE(sample->memory_total);
    EXPECT_FALSE(sample->networks.empty());
    EXPECT_FALSE(sample->disks.empty());
    EXPECT_GT(sample->processes.size(), 1u);
    EXPECT_TRUE(sample->processes.front().user) << first->text.substr(0, 2000);
    if (!c.oneshot) {
      auto second = runtime.run_until(launched->sample("B"));
      ASSERT_TRUE(second) << second.error();
      EXPECT_EQ(parser::parse_unix(second->text)->collector_pid, sample->collector_pid);
    } else {
      // A one-shot collector has exited after its frame.
      auto second = runtime.run_until(launched->sample("B"));
      EXPECT_FALSE(second);
    }
    runtime.run_until(launched->close());
    // The one-shot shell really was dash: no bash on its PATH.
    if (c.shell == "dash") {
      EXPECT_EQ(first->text.find("@oneshot"), std::string::npos);
    }
  }
}

TEST_F(MonitorSshWorker, UnknownKindFallsBackToWindowsAndReportsBothFailures) {
  // Whatever command the client asks for, sshd runs /bin/false instead, so the Unix and the
  // Windows attempt both lose their channel before a marker arrives.
  ASSERT_TRUE(start_sshd({"ForceCommand /bin/false"})) << reason;
  auto connection = trusted_connection(host_profile());
  ASSERT_TRUE(connection);
  auto launched = runtime.run_until(Worker::start_request("B", connection));
  ASSERT_FALSE(launched);
  // Both failures are told: the Unix one in the context, the Windows one
  // as its cause.
  EXPECT_EQ(launched.error(),
            "Unix collector failed: Remote monitor unavailable; Windows fallback failed: Remote monitor unavailable");
  // Without a connection the collector runs locally, where the server's forced command has no
  // effect.
  auto local = runtime.run_until(Worker::start_request("B", nullptr));
  ASSERT_TRUE(local) << local.error();
}

TEST_F(MonitorSshWorker, ACollectorIdleFor20SecondsExits) {
  ASSERT_TRUE(start_sshd()) << reason;
  auto connection = trusted_connection(host_profile());
  ASSERT_TRUE(connection);
  auto launched = runtime.run_until(Worker::launch("B", connection, false));
  ASSERT_TRUE(launched) << launched.error();
  auto first = runtime.run_until(launched->sample("B"));
  ASSERT_TRUE(first) << first.error();
  const auto pid = parser::parse_unix(first->text)->collector_pid;
  ASSERT_TRUE(pid);
  // Timing starts once the first frame has been read, a little after the collector began to idle,
  // so the lower bound below is 19 s and not 20. The loop gives up after 40 s.
  const auto since = std::chrono::steady_clock::now();
  while (process_exists(static_cast<pid_t>(*pid)) && std::chrono::steady_clock::now() - since < 40s)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(process_exists(static_cast<pid_t>(*pid)));
  EXPECT_GE(std::chrono::steady_clock::now() - since, 19s);
  auto stale = runtime.run_until(launched->sample("B"));
  ASSERT_FALSE(stale);
  // Which error appears depends on whether writing the request fails first or the end of the
  // channel is noticed first.
  EXPECT_TRUE(stale.error() == "Remote monitor unavailable" || stale.error() == "Broken pipe") << stale.error();
  // Only the collector ended. The same connection can carry a new one.
  auto relaunched = runtime.run_until(Worker::launch("B", connection, false));
  ASSERT_TRUE(relaunched) << relaunched.error();
  EXPECT_TRUE(runtime.run_until(relaunched->sample("B")));
}

TEST_F(MonitorSshWorker, OnlyTheValueFalseSwitchesMonitoringOff) {
  struct Case {
    json::Value value;
    bool enabled;
  };
  // Only the boolean false disables. The string "false", the number 0 and null all leave
  // monitoring on.
  const Case cases[] = {{false, false}, {true, true}, {"false", true}, {0, true}, {nullptr, true}};
  int n = 0;
  for (const auto& c : cases) {
    protocol::HostProfile host;
    // A separate id per case gives each its own stored host, so no case reads another's setting.
    host.id = "switch-" + std::to_string(n++);
    host.address = "127.0.0.1";
    host.options["system_monitoring"] = c.value;
    ASSERT_TRUE(core->store().put("hosts", host.id, host));
    auto checked = runtime.run_until(service::monitoring::check_monitor_enabled(*core, host.id));
    EXPECT_EQ(static_cast<bool>(checked), c.enabled) << c.value.dump();
    if (!checked) {
      EXPECT_EQ(checked.error().code, "monitor_disabled");
      EXPECT_EQ(checked.error().message, "System monitoring is disabled for this host.");
    }
  }
  // "local" passes although no host with that id was stored, while another unknown id is an error
  // and is not taken as enabled.
  EXPECT_TRUE(runtime.run_until(service::monitoring::check_monitor_enabled(*core, "local")));
  auto missing = runtime.run_until(service::monitoring::check_monitor_enabled(*core, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Host not found");
}

}  // namespace
}  // namespace tarno::core::monitor::worker
