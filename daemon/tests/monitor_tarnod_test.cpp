// The system monitor through the real tarnod: monitor.sample of this
// machine beside a local terminal and of hosts on loopback OpenSSH servers,
// the shared collector, back-off after its death, the limits on targets
// and viewers, monitor.release and the 5-second sweep, and
// monitor.terminate of a listed process.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "tarno/testing/eventually.hpp"
#include "tarno/testing/proc.hpp"
#include "tarno/testing/sshd.hpp"
#include "daemon_calls.hpp"
#include "tarnod_fixture.hpp"

// Starts a tarnod for each test, samples targets through its control calls and compares the
// replies with what /proc shows. The SSH servers run on this machine, so a pid reported by a
// "remote" collector is also valid here: the tests can count collectors, kill one, or have tarnod
// terminate a child of the test. The fixture makes servers with server(), then saves and connects
// hosts on them, in that order, because saving needs the key that server() creates. Several checks
// depend on the sampling interval, so the sleeps and the order of samples matter.
extern char** environ;

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::eventually;
using tarno::testing::KeyPair;
using tarno::testing::LocalUser;
using tarno::testing::Millis;
using tarno::testing::Sshd;
namespace fs = std::filesystem;

// 40 seconds in milliseconds. The fixture's answer() and result() pass it with each call, and
// error() and sample() get it through them.
constexpr Millis kCall{40000};
constexpr std::string_view kStale = "Terminal disconnected. Metrics are stale.";
// Has to match text in the collector's command line. If it stopped matching, the checks that
// expect one collector would fail, but those that expect none would pass without proving anything.
constexpr std::string_view kCollectorMark = "System monitor collector for Unix-like hosts";

// The processes whose command line holds `mark`.
std::vector<pid_t> processes_with(std::string_view mark) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Keeps only names made of digits, so "1234" stays and "self" is skipped; this also keeps
    // std::stoi below from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command = tarno::testing::proc_text(entry.path() / "cmdline");
    // Zombies and kernel threads have an empty cmdline and do not match, so a killed collector
    // stops counting even before its parent reaps it.
    if (command.find(mark) != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Takes the number after "PPid:", where std::stoi skips the tab. A process that has ended in the
// meantime gives no line and so 0, which ends the climb in collectors_of().
pid_t parent_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(std::stoi(line.substr(5)));
  return 0;
}

// The collectors running under `sshd`: other tests may run their own.
std::size_t collectors_of(const Sshd& sshd) {
  std::size_t n = 0;
  for (pid_t pid : processes_with(kCollectorMark)) {
    // Climbs from the marked process towards init. With parents 900, 880, 870 and a server pid of
    // 870, process 900 counts once; a chain that reaches 1 or 0 first belongs to something else.
    for (pid_t p = pid; p > 1; p = parent_of(p)) {
      if (p == sshd.pid()) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// A child of the test that sleeps; killed and reaped with the object.
struct Sleeper {
  pid_t pid = -1;
  Sleeper() {
    // posix_spawnp takes an array of non-const char pointers, so the arguments are writable arrays
    // instead of string literals.
    char a0[] = "sleep", a1[] = "600";
    char* argv[] = {a0, a1, nullptr};
    posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ);
  }
  ~Sleeper() {
    // A pid that has been reaped may already belong to another process, so the kill is sent only
    // while the child is still ours.
    if (pid > 0 && !reaped()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool reaped() {
    if (done) return true;
    // Another helper of the test process may reap it first.
    int status = 0;
    // WNOHANG gives 0 while the child runs and its pid once it has ended. ECHILD means that there
    // is no such child to wait for any more, which counts as ended too.
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno == ECHILD)) done = true;
    return done;
  }
  // Stays set once the end has been seen, so that waitpid and kill are not used again on a pid the
  // system may have given away.
  bool done = false;
};

// Every program of /usr/bin and /bin but those `skip` names.
fs::path path_without(const fs::path& dir, const std::vector<std::string>& skip) {
  // Fills `dir` with symlinks, for use as the whole PATH of an sshd session; the programs
  // themselves are not copied.
  fs::create_directories(dir);
  for (const char* bin : {"/usr/bin", "/bin"}) {
    for (const auto& entry : fs::directory_iterator(bin)) {
      const std::string name = entry.path().filename();
      bool skipped = false;
      // Names are compared by prefix: "python" also leaves out python3, and "sh" leaves out
      // sha256sum along with sh.
      for (const auto& s : skip)
        if (name.starts_with(s)) skipped = true;
      // On many systems /bin is a link to /usr/bin, so names turn up twice, and create_symlink
      // throws when the link exists. The entry from /usr/bin wins.
      if (skipped || fs::exists(dir / name)) continue;
      fs::create_symlink(entry.path(), dir / name);
    }
  }
  return dir;
}

// Gives each test its own tarnod, with helpers that either return a whole reply or expect success
// or an error. Servers held by a test body are destroyed before the fixture, so tarnod has to exit
// with code 0 even after its hosts are gone.
class MonitorTarnod : public TarnodTest {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so the bodies use *daemon
  // without checking it.
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    auto started = Daemon::start(options());
    ASSERT_TRUE(started) << started.error();
    daemon.emplace(std::move(*started));
  }
  ~MonitorTarnod() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }

  json answer(std::string_view method, const json& params) { return testing::answer(*daemon, method, params, kCall); }
  json result(std::string_view method, const json& params) { return testing::result(*daemon, method, params, kCall); }
  // A reply without an error is recorded as a failure but still yields an empty object, so the
  // caller's value("code", "") gives "" and the test goes on.
  json error(std::string_view method, const json& params) {
    const json got = answer(method, params);
    EXPECT_TRUE(got.contains("error")) << method << " " << params.dump() << ": " << got.dump();
    return got.value("error", json::object());
  }
  json sample(json params) { return result("monitor.sample", params); }

  // An sshd with `config` that trusts the test's key.
  std::unique_ptr<Sshd> server(std::vector<std::string> config = {}) {
    auto sshd = Sshd::start(std::move(config));
    // Failures come back as null with the text in `reason`, which lets the caller choose between
    // skipping and failing.
    if (!sshd) {
      reason = sshd.error();
      return nullptr;
    }
    // The key is made by the first call and used again for later servers, so one test has one key
    // file.
    if (!key) {
      auto made = tarno::testing::make_key(dir / "id_ed25519");
      if (!made) {
        reason = made.error();
        return nullptr;
      }
      key = std::move(*made);
    }
    (*sshd)->authorize(*key);
    return std::move(*sshd);
  }
  // A saved host on `sshd` (its key trusted with the first one) with a
  // live pooled connection.
  std::string saved_host(const Sshd& sshd, std::string name, json fields = json::object()) {
    auto known = identities.find(sshd.port());
    // The first host on a port goes through save_trusted_host, and the identity it gets is
    // remembered. Later hosts on that port refer to this identity instead of saving the key again.
    if (known == identities.end()) {
      const json host = save_trusted_host(*daemon, sshd.port(), *key, name, fields);
      identities[sshd.port()] = host.value("identity_id", "");
      return host.value("id", "");
    }
    json host = {{"id", ""},           {"name", name},  {"address", "127.0.0.1"},      {"port", sshd.port()},
                 {"username", "root"}, {"auth", "key"}, {"identity_id", known->second}};
    // update() replaces fields of the same name, so {"username", "x"} takes the place of "root",
    // while the fields not named keep the values above.
    host.update(fields);
    return result("hosts.save", {{"host", host}}).value("id", "");
  }
  std::string connected_host(const Sshd& sshd, std::string name, json fields = json::object()) {
    const std::string id = saved_host(sshd, std::move(name), std::move(fields));
    EXPECT_EQ(result("connection.open", {{"target", id}}).value("state", ""), "connected");
    return id;
  }

  // Identity ids by server port, filled by saved_host().
  std::map<std::uint16_t, std::string> identities;
  std::optional<Daemon> daemon;
  // Empty until server() has succeeded once; saved_host() dereferences it, so a server has to come
  // first.
  std::optional<KeyPair> key;
  std::string reason;
};

// Follows one collector for this machine through its sequence number: a number that stays the same
// means a shared sample, a higher one means a new collection. The terminal opened here is what
// makes the "local" target available, and the end of the test takes it away again.
TEST_F(MonitorTarnod, LocalTargetNeedsALiveTerminalAndViewersShareOneCollector) {
  const json none = error("monitor.sample", {{"viewer", "a"}, {"target", "local"}});
  EXPECT_EQ(none.value("code", ""), "disconnected");
  EXPECT_EQ(none.value("message", ""), kStale);

  const std::string id = open_terminal(*daemon, {{"target", "local"}}).value("id", "");
  ASSERT_FALSE(id.empty());
  const json first = sample({{"viewer", "a"}, {"target", "local"}, {"hardware", true}});
  EXPECT_EQ(first["title"], "This Mac");
  EXPECT_EQ(first["authority"], "local");
  EXPECT_EQ(first["source"], "commands");
  EXPECT_EQ(first["interval_seconds"], 5);
  EXPECT_EQ(first["sequence"], 1);
  EXPECT_GT(first["bytes"].get<std::uint64_t>(), 100u);
  EXPECT_EQ(first["sample"]["os"], "Linux");
  EXPECT_TRUE(first["sample"]["cpu"].is_object()) << first.dump();
  EXPECT_FALSE(first["sample"]["disks"].empty());
  EXPECT_TRUE(first["disk_sampled_at"].is_number());
  EXPECT_TRUE(first["hardware_sampled_at"].is_number());
  // Each group of data has its own time. Processes were not asked for, so theirs is null, while
  // disks and hardware have one.
  EXPECT_TRUE(first["process_sampled_at"].is_null());
  EXPECT_TRUE(first["rates"]["networks"].is_array());
  EXPECT_FALSE(first.contains("snapshot_id"));
  // Docker puts this file into its containers; elsewhere the scope is not checked.
  if (fs::exists("/.dockerenv")) {
    EXPECT_EQ(first["sample"]["scope"], "container");
  }
  // A second viewer within 5 seconds gets the same sample.
  const json second = sample({{"viewer", "b"}, {"target", "local"}});
  EXPECT_EQ(second["sequence"], 1);
  // The equal time, together with the equal sequence, shows that viewer b got the stored sample
  // and that nothing was collected for it.
  EXPECT_EQ(second["sampled_at"], first["sampled_at"]);

  // Through the session; the full activity view with processes.
  const json activity = sample({{"viewer", "a"},
                                {"session_id", id},
                                {"activity", true},
                                {"interval_seconds", 3},
                                {"processes", true},
                                {"disk_io", true}});
  // The session leads to the same collector as the "local" target: its count goes on from 1 to 2
  // instead of starting over.
  EXPECT_EQ(activity["sequence"], 2);
  EXPECT_EQ(activity["interval_seconds"], 3);
  EXPECT_EQ(activity["activity_processes"], true);
  EXPECT_EQ(activity["activity_disk_io"], true);
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(activity["snapshot_id"].get<std::string>().size(), 36u);
  // More than the 5 entries that the compact view below is cut to, which shows that the activity
  // view gets a longer list.
  EXPECT_GT(activity["sample"]["processes"].size(), 5u);
  EXPECT_FALSE(activity["sample"]["processes"][0]["user"].is_null());
  EXPECT_TRUE(activity["process_sampled_at"].is_number());
  const json compact = sample({{"viewer", "b"}, {"target", "local"}, {"processes", true}});
  EXPECT_EQ(compact["sample"]["processes"].size(), 5u);

  // Refusals of the parameters.
  struct Bad {
    json params;
    std::string code, message;
  };
  const std::string invalid_interval = "Activity Monitor supports sampling every 3 or 15 seconds.";
  // The viewer of 129 characters is one over the limit; 128 is accepted further down. An interval
  // of 3 is refused without "activity", and 3.0 is refused even with it, because a floating-point
  // number does not pass for the integer.
  const Bad bad[] = {
      {{{"viewer", ""}, {"target", "local"}}, "invalid_input", "Invalid monitoring subscription"},
      {{{"viewer", std::string(129, 'v')}, {"target", "local"}}, "invalid_input", "Invalid monitoring subscription"},
      {{{"target", "local"}}, "invalid_input", "Missing field: viewer"},
      {{{"viewer", "a"}}, "invalid_input", "Missing field: target"},
      {{{"viewer", "a"}, {"target", "local"}, {"activity", true}, {"interval_seconds", 4}},
       "invalid_input",
       invalid_interval},
      {{{"viewer", "a"}, {"target", "local"}, {"activity", true}, {"interval_seconds", 3.0}},
       "invalid_input",
       invalid_interval},
      {{{"viewer", "a"}, {"target", "local"}, {"interval_seconds", 3}}, "invalid_input", invalid_interval},
      {{{"viewer", "a"}, {"target", "local"}, {"process_sort", "size"}}, "invalid_input", "Invalid process sort order"},
  };
  for (const auto& b : bad) {
    const json e = error("monitor.sample", b.params);
    EXPECT_EQ(e.value("code", ""), b.code) << b.params.dump();
    EXPECT_EQ(e.value("message", ""), b.message) << b.params.dump();
  }
  EXPECT_TRUE(answer("monitor.sample", {{"viewer", std::string(128, 'v')}, {"target", "local"}}).contains("result"));
  // A null interval is treated like one that was left out, not as an invalid value.
  EXPECT_TRUE(answer("monitor.sample", {{"viewer", "a"}, {"target", "local"}, {"interval_seconds", nullptr}})
                  .contains("result"));

  // 256 viewers at most.
  for (int i = 0; i < 253; ++i) sample({{"viewer", "many-" + std::to_string(i)}, {"target", "local"}});
  // Viewers a, b and the one of 128 letters came before the loop, so 3 + 253 = 256 places are
  // taken and this is the 257th name.
  const json limit = error("monitor.sample", {{"viewer", "one-too-many"}, {"target", "local"}});
  EXPECT_EQ(limit.value("code", ""), "resource_limit");
  EXPECT_EQ(limit.value("message", ""), "Too many monitoring subscriptions");
  // A viewer that already has a place is still served at the limit.
  EXPECT_TRUE(answer("monitor.sample", {{"viewer", "a"}, {"target", "local"}}).contains("result"));

  // An ended session's id, and then no local terminal at all.
  EXPECT_EQ(result("terminal.disconnect", {{"id", id}}), true);
  // Declared outside the lambda so that a timeout can print the last reply.
  json closed;
  EXPECT_TRUE(eventually(
      [&] {
        closed = answer("monitor.sample", {{"viewer", "a"}, {"session_id", id}});
        return closed.contains("error") && closed["error"].value("message", "") == kStale;
      },
      10s))
      << closed.dump();
  EXPECT_EQ(error("monitor.sample", {{"viewer", "a"}, {"target", "local"}}).value("code", ""), "disconnected");
  // A session no longer registered fails as the registry's lookup does.
  EXPECT_EQ(result("terminal.close", {{"id", id}}), true);
  EXPECT_EQ(error("monitor.sample", {{"viewer", "a"}, {"session_id", id}}).value("code", ""), "operation_failed");

  // One worker remains because b and the other viewers still hold the local collector.
  EXPECT_EQ(result("monitor.release", {{"viewer", "a"}}), json({{"workers", 1}}));
  EXPECT_EQ(error("monitor.release", json::object()).value("message", ""), "Missing field: viewer");
}

// Takes one SSH collector through its life: sharing, a violent death, back-off and replacement,
// then the three ways it goes away, by release, by the sweep and by loss of the server. The phases
// build on each other, as `host` and the released viewers carry over.
TEST_F(MonitorTarnod, SshHostCollectorBackoffLimitsAndRelease) {
  auto sshd = server();
  if (!sshd) GTEST_SKIP() << reason;
  const std::string host = connected_host(*sshd, "target");

  const json first =
      sample({{"viewer", "a"}, {"target", host}, {"activity", true}, {"interval_seconds", 3}, {"processes", true}});
  EXPECT_EQ(first["title"], "target");
  EXPECT_EQ(first["authority"], "127.0.0.1");
  EXPECT_EQ(first["sample"]["os"], "Linux");
  // The pid comes from the far side of the SSH connection, but as that is this machine it can be
  // killed below.
  const auto collector = first["sample"]["collector_pid"];
  ASSERT_TRUE(collector.is_number()) << first.dump();
  EXPECT_EQ(collectors_of(*sshd), 1u);

  // A cpu then memory sort refreshes the list, ordered by resident memory.
  const json by_memory = sample({{"viewer", "a"},
                                 {"target", host},
                                 {"activity", true},
                                 {"interval_seconds", 3},
                                 {"processes", true},
                                 {"process_sort", "memory"}});
  // The second sample follows at once, without waiting out the 3 seconds, because the sort order
  // changed.
  EXPECT_EQ(by_memory["sequence"], 2);
  EXPECT_EQ(by_memory["sample"]["collector_pid"], collector);  // the same collector
  const json& listed = by_memory["sample"]["processes"];
  for (std::size_t i = 1; i < listed.size(); ++i) {
    // Entries without a memory figure have to come last: 900, 400, null passes, while 900, null,
    // 400 fails at the ASSERT when 400 finds null before it.
    if (listed[i]["rss"].is_null()) continue;
    ASSERT_FALSE(listed[i - 1]["rss"].is_null());
    EXPECT_GE(listed[i - 1]["rss"].get<std::uint64_t>(), listed[i]["rss"].get<std::uint64_t>());
  }

  // The collector killed: the next due sample fails, then back-off, then a new one.
  ASSERT_EQ(::kill(static_cast<pid_t>(collector.get<int>()), SIGKILL), 0);
  // Waits out the 3-second interval. An earlier call could be answered from the stored sample and
  // would not notice the dead collector.
  std::this_thread::sleep_for(3s);
  const json due = {{"viewer", "a"}, {"target", host}, {"activity", true}, {"interval_seconds", 3}};
  const json failed = error("monitor.sample", due);
  EXPECT_EQ(failed.value("code", ""), "operation_failed") << failed.dump();
  // Has to follow the failure directly, while the back-off is still running.
  const json backoff = error("monitor.sample", due);
  EXPECT_EQ(backoff.value("code", ""), "monitor_backoff");
  EXPECT_EQ(backoff.value("message", ""), "The collector is backing off before retrying");
  const json data = backoff.value("data", json::object());
  // The error carries the last good sample, number 2 from the sort by memory, so a client still
  // has something to show.
  EXPECT_EQ(data.value("last_snapshot", json::object()).value("sequence", 0), 2) << backoff.dump();
  EXPECT_EQ(data.value("i18n", json::object()).value("key", ""), "core.the.collector.is.backing.off.before.5e7f748b");
  json after;
  EXPECT_TRUE(eventually(
      [&] {
        after = answer("monitor.sample", due);
        return after.contains("result");
      },
      15s));
  EXPECT_NE(after["result"]["sample"]["collector_pid"], collector);

  // Monitoring switched off per host (hosts.save takes only booleans; the
  // text "false" is covered in process).
  const std::string disabled = saved_host(*sshd, "off", {{"options", {{"system_monitoring", false}}}});
  // No connection.open was called for this host, yet the answer names the setting and not a lost
  // connection.
  const json off = error("monitor.sample", {{"viewer", "a"}, {"target", disabled}});
  EXPECT_EQ(off.value("code", ""), "monitor_disabled");
  EXPECT_EQ(off.value("message", ""), "System monitoring is disabled for this host.");
  for (const json& value : {json(true)}) {
    const std::string on = connected_host(*sshd, "on-" + value.dump(), {{"options", {{"system_monitoring", value}}}});
    EXPECT_TRUE(answer("monitor.sample", {{"viewer", "a"}, {"target", on}}).contains("result")) << value.dump();
  }
  const json unknown = error("monitor.sample", {{"viewer", "a"}, {"target", "no-such-host"}});
  EXPECT_EQ(unknown.value("code", ""), "operation_failed");
  EXPECT_EQ(unknown.value("message", ""), "Host not found");

  // monitor.release closes the collectors of targets left without viewers.
  EXPECT_EQ(result("monitor.release", {{"viewer", "a"}}), json({{"workers", 0}}));
  // The reply gives tarnod's own count of workers; the processes on the host may take a moment
  // longer to end, so they are polled.
  EXPECT_TRUE(eventually([&] { return collectors_of(*sshd) == 0; }, 10s));

  // A viewer that stops calling: the sweep closes its collector.
  sample({{"viewer", "gone"}, {"target", host}});
  EXPECT_EQ(collectors_of(*sshd), 1u);
  // "probe" has never sampled, so releasing it changes nothing and merely reads the number of
  // workers. Sampling as "gone" instead would keep that viewer alive.
  EXPECT_TRUE(eventually([&] { return result("monitor.release", {{"viewer", "probe"}})["workers"] == 0; }, 40s));
  EXPECT_TRUE(eventually([&] { return collectors_of(*sshd) == 0; }, 10s));

  // 32 targets at most: 29 more hosts besides the three above.
  std::vector<std::string> hosts = {host};
  // `host` is already in the list, so 31 new ones make 32. Earlier targets do not count, as their
  // viewers were released or swept.
  for (int i = 0; i < 31; ++i) {
    const std::string id = connected_host(*sshd, "many-" + std::to_string(i));
    hosts.push_back(id);
  }
  // A single viewer takes all 32 targets, so the limit reached next is the one on targets, not on
  // viewers.
  for (const auto& id : hosts) sample({{"viewer", "many"}, {"target", id}});
  // The extra host is connected first, so that its refusal comes from the limit and not from a
  // missing connection.
  const std::string extra = connected_host(*sshd, "one-too-many");
  const json limit = error("monitor.sample", {{"viewer", "many"}, {"target", extra}});
  EXPECT_EQ(limit.value("code", ""), "resource_limit");
  EXPECT_EQ(limit.value("message", ""), "Monitored host limit reached");
  // A target that is already monitored does not need a new place and still answers.
  EXPECT_TRUE(answer("monitor.sample", {{"viewer", "many"}, {"target", hosts.back()}}).contains("result"));
  EXPECT_EQ(result("monitor.release", {{"viewer", "many"}}), json({{"workers", 0}}));
  EXPECT_TRUE(eventually([&] { return collectors_of(*sshd) == 0; }, 15s));

  // A dead server: no healthy connection is left.
  sample({{"viewer", "b"}, {"target", host}});
  sshd->kill(true);
  // Until tarnod notices the loss, replies may be samples or other errors; only the code
  // "disconnected" ends the wait.
  EXPECT_TRUE(eventually(
      [&] {
        const json e =
            answer("monitor.sample", {{"viewer", "b"}, {"target", host}, {"activity", true}, {"interval_seconds", 3}});
        return e.contains("error") && e["error"].value("code", "") == "disconnected";
      },
      30s));
}

// Compares two shells by the collector's pid in two samples: under dash each sample has a new pid
// and no process stays, under busybox one process serves both.
TEST_F(MonitorTarnod, CollectorUnderDashIsOneShotAndUnderBusyboxStays) {
  // "sh" is left out so that its name is free for the link to dash on the next line.
  const fs::path dash = path_without(dir.path() / "dash", {"bash", "rbash", "sh"});
  fs::create_symlink("/bin/dash", dash / "sh");
  const fs::path busybox = dir.path() / "busybox";
  fs::create_directories(busybox);
  // Installs symlinks to busybox under its applet names in this directory, which then serves as
  // the session's whole PATH.
  auto installed = tarno::testing::run_command({"busybox", "--install", "-s", busybox.string()});
  if (!installed || installed->exit_code != 0) GTEST_SKIP() << "busybox is not installed";
  struct Case {
    fs::path path;
    bool same_collector;
  };
  const Case cases[] = {{dash, false}, {busybox, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    // SetEnv in the sshd configuration sets the session's environment, so programs looked up by
    // name come from the case's directory.
    auto sshd = server({"SetEnv PATH=" + c.path.string()});
    ASSERT_TRUE(sshd) << reason;
    const std::string host = connected_host(*sshd, c.path.filename().string());
    const json params = {{"viewer", "s"},         {"target", host},    {"activity", true},
                         {"interval_seconds", 3}, {"processes", true}, {"hardware", true}};
    const json first = sample(params);
    EXPECT_EQ(first["sample"]["os"], "Linux");
    EXPECT_GT(first["sample"]["processes"].size(), 1u);
    EXPECT_TRUE(first["sample"]["cpu"].is_object());
    // Lets the 3-second interval pass, so that the second sample is collected anew and its pid can
    // be compared.
    std::this_thread::sleep_for(3s);
    const json second = sample(params);
    EXPECT_EQ(second["sequence"], 2);
    EXPECT_EQ(second["sample"]["collector_pid"] == first["sample"]["collector_pid"], c.same_collector)
        << first["sample"]["collector_pid"] << " " << second["sample"]["collector_pid"];
    // A one-shot collector has gone after each sample; the other one stays.
    EXPECT_EQ(collectors_of(*sshd), c.same_collector ? 1u : 0u);
    EXPECT_EQ(result("monitor.release", {{"viewer", "s"}}), json({{"workers", 0}}));
  }
}

// Shows what a terminate request has to match: the snapshot id, a process in the current list and
// its start value. The sleeper is a child of the test, so its end can be seen directly with
// waitpid.
TEST_F(MonitorTarnod, TerminateAListedProcess) {
  auto sshd = server();
  if (!sshd) GTEST_SKIP() << reason;
  const std::string host = connected_host(*sshd, "target");
  Sleeper sleeper;
  ASSERT_GT(sleeper.pid, 0);

  auto activity = [&](json extra = json::object()) {
    json params = {{"viewer", "a"}, {"target", host}, {"activity", true}, {"interval_seconds", 3}, {"processes", true}};
    params.update(extra);
    return sample(params);
  };
  // Finds the start value that goes with a pid. A pid can be reused, so terminate asks for both;
  // nullopt means that the process is not in the list.
  auto start_of = [](const json& reply, pid_t pid) -> std::optional<std::string> {
    for (const auto& p : reply["sample"]["processes"])
      if (p["pid"] == pid) return p["start"].get<std::string>();
    return std::nullopt;
  };
  const json listed = activity();
  const auto start = start_of(listed, sleeper.pid);
  ASSERT_TRUE(start) << "sleep is not listed";
  const std::string snapshot = listed["snapshot_id"];
  auto terminate = [&](std::uint32_t pid, const std::string& s, std::string id) {
    return answer("monitor.terminate", {{"target", host}, {"snapshot_id", id}, {"pid", pid}, {"start", s}});
  };

  // Refused before anything is looked up.
  const std::string invalid = "Select a valid remote process to terminate.";
  // Each row spoils one thing in an otherwise valid request. 4294967295 is -1 as a signed 32-bit
  // pid, which kill() takes as every process it may signal; the start values are one of 49 digits
  // and one that is not a plain number; "signal" is a field the method does not take.
  const json bad[] = {
      {{"target", host}, {"snapshot_id", snapshot}, {"pid", 0}, {"start", *start}},
      {{"target", host}, {"snapshot_id", snapshot}, {"pid", 1}, {"start", *start}},
      {{"target", host}, {"snapshot_id", snapshot}, {"pid", 4294967295u}, {"start", *start}},
      {{"target", host}, {"snapshot_id", snapshot}, {"pid", sleeper.pid}, {"start", std::string(49, '1')}},
      {{"target", host}, {"snapshot_id", snapshot}, {"pid", sleeper.pid}, {"start", "1-2"}},
      {{"target", host}, {"snapshot_id", snapshot}, {"pid", sleeper.pid}, {"start", *start}, {"signal", 9}},
      {{"target", "local"}, {"snapshot_id", snapshot}, {"pid", sleeper.pid}, {"start", *start}},
      {{"target", host}, {"snapshot_id", "not-a-uuid"}, {"pid", sleeper.pid}, {"start", *start}},
  };
  for (const json& params : bad) {
    const json e = error("monitor.terminate", params);
    EXPECT_EQ(e.value("code", ""), "invalid_input") << params.dump();
    EXPECT_EQ(e.value("message", ""), invalid) << params.dump();
  }
  // Stale: an old snapshot, the collector itself, a process not listed.
  const std::string stale = "stale_process";
  // This id is a well-formed UUID, so it gets past the format check that stopped "not-a-uuid" and
  // is refused only for not matching.
  EXPECT_EQ(terminate(sleeper.pid, *start, "0b8e4a5c-8f0e-4c57-9b1f-1c1d1e1f2021")["error"]["code"], stale);
  const auto collector = listed["sample"]["collector_pid"].get<std::uint32_t>();
  // If the collector is not in the list, "1" stands in for its start value: it passes the format
  // check, so the answer is stale_process either way.
  EXPECT_EQ(terminate(collector, start_of(listed, collector).value_or("1"), snapshot)["error"]["code"], stale);
  // An added digit turns 12345 into 123450, still a valid format but no longer this process. This
  // is what protects a new process that got an old pid.
  EXPECT_EQ(terminate(sleeper.pid, *start + "0", snapshot)["error"]["code"], stale);

  // A list taken for a compact view cannot be acted on.
  const json compact = sample({{"viewer", "a"}, {"target", host}, {"processes", true}, {"process_sort", "memory"}});
  // The changed sort order brings a new list. Without this check, the refusal on the next line
  // could not be put down to the compact list.
  ASSERT_TRUE(compact["process_sampled_at"] != listed["process_sampled_at"]) << compact.dump();
  EXPECT_EQ(terminate(sleeper.pid, *start, snapshot)["error"]["code"], stale);
  // None of the refusals so far may have reached the process.
  EXPECT_FALSE(sleeper.reaped());

  // The kill, then a repeat, then a fresh list.
  const json relisted = activity();
  // The id is the same as for the first list although this one was taken later, so a matching id
  // alone did not make the request above acceptable.
  ASSERT_EQ(relisted["snapshot_id"], snapshot);
  ASSERT_EQ(start_of(relisted, sleeper.pid), start);
  const json killed = terminate(sleeper.pid, *start, snapshot);
  EXPECT_EQ(killed.value("result", json()), json({{"signal_sent", true}})) << killed.dump();
  // "signal_sent" says nothing about the process ending, so that is polled. reaped() also collects
  // the child, which would otherwise remain as a zombie.
  EXPECT_TRUE(eventually([&] { return sleeper.reaped(); }, 10s))
      << tarno::testing::proc_text("/proc/" + std::to_string(sleeper.pid) + "/stat") << " " << *start;
  const json again = terminate(sleeper.pid, *start, snapshot);
  EXPECT_EQ(again["error"]["code"], stale) << again.dump();
  EXPECT_EQ(again["error"]["message"],
            "The process has exited or the process list has changed. Refresh the list and try again.");
  const json fresh = activity();
  // A repeated old list would still contain the sleeper, so the new time is checked before its
  // absence means anything.
  EXPECT_NE(fresh["process_sampled_at"], relisted["process_sampled_at"]);
  EXPECT_FALSE(start_of(fresh, sleeper.pid));
  EXPECT_EQ(result("monitor.release", {{"viewer", "a"}}), json({{"workers", 0}}));
}

// Runs the same request against a login that may not signal the sleeper and against a host whose
// PATH has no python, where the signal still has to go out.
TEST_F(MonitorTarnod, TerminateIsDeniedForAnotherUsersProcessAndWorksWithoutPython) {
  auto sshd = server();
  if (!sshd) GTEST_SKIP() << reason;
  auto user = LocalUser::create(dir.path() / "home");
  if (!user) GTEST_SKIP() << user.error();
  // server() authorized the key before this account existed, so it is done again now that the user
  // is there.
  sshd->authorize(*key);
  const std::string as_user = connected_host(*sshd, "user", {{"username", (*user)->name()}});
  const fs::path no_python = path_without(dir.path() / "no-python", {"python"});
  auto plain = server({"SetEnv PATH=" + no_python.string()});
  ASSERT_TRUE(plain) << reason;
  const std::string without_python = connected_host(*plain, "no-python");

  struct Case {
    std::string host;
    // Either the expected error code or "signal_sent", which selects the branch for success below.
    std::string expect;
  };
  const Case cases[] = {{as_user, "process_permission_denied"}, {without_python, "signal_sent"}};
  for (const auto& c : cases) {
    Sleeper sleeper;  // root's
    const json listed = sample({{"viewer", "t"}, {"target", c.host}, {"activity", true}, {"processes", true}});
    std::optional<std::string> start;
    for (const auto& p : listed["sample"]["processes"])
      if (p["pid"] == sleeper.pid) start = p["start"];
    // An unprivileged login has to see the process in its list too; the refusal comes only when
    // the signal is to be sent.
    ASSERT_TRUE(start) << c.expect;
    const json got =
        answer("monitor.terminate",
               {{"target", c.host}, {"snapshot_id", listed["snapshot_id"]}, {"pid", sleeper.pid}, {"start", *start}});
    if (c.expect == "signal_sent") {
      EXPECT_EQ(got.value("result", json()), json({{"signal_sent", true}})) << got.dump();
      EXPECT_TRUE(eventually([&] { return sleeper.reaped(); }, 10s));
    } else {
      EXPECT_EQ(got["error"]["code"], c.expect) << got.dump();
      EXPECT_EQ(got["error"]["message"], "The SSH account cannot terminate this process.");
      // Still running after the refusal; the sleeper's destructor ends it before the next case
      // starts its own.
      EXPECT_FALSE(sleeper.reaped());
    }
  }
}

}  // namespace
}  // namespace tarno::daemon::testing
