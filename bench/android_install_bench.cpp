// An agent's APK install end to end on the real tarnod: tarno_call
// agent_files.stage of a 64 MiB APK, one PUT of its bytes, android.app.install
// and android.install.get until the job ends; beside it, in the same run,
// Debian's `adb -s SERIAL install` of the same APK through the same adb
// server to the same fake phone. Prints the median wall time of each and
// ours / theirs.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "flags.hpp"
#include "mcp_bench_support.hpp"
#include "tarno/core/agent_files/agent_files.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/apk_writer.hpp"
#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/fake_adb_device.hpp"
#include "tarno/testing/fake_package_manager.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "android_bench_support.hpp"
#include "tarnod_bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kDexBytes = 64u << 20;
constexpr const char* kPackage = "com.example.bench";

// Set up by main before the benchmarks run and read by both of them. The APK is held twice:
// apk_bytes in memory for the agent's PUT, and apk_path on disk for adb.
std::unique_ptr<tarno::testing::AdbServerProcess> server;
std::optional<tarno::testing::Daemon> daemon_process;
tarno::bench::McpAgent agent;
std::string device_id, serial, apk_bytes, apk_sha256;
fs::path apk_path;
// Whole-round times in seconds, added just for rounds that succeeded.
std::vector<double> ours, theirs;
// Where one agent round goes: the stage call, the PUT, and the install from
// its start to the end seen by polling.
std::vector<double> staged_in, put_in, installed_in;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Sorts a copy and takes the middle: five samples give index 2, the third smallest. No samples
// give 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool put(const std::string& url, const std::string& token) {
  const std::string path = url.substr(url.find('/', url.find("//") + 2));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The connection goes to the agent client's port on loopback; the host and port inside the URL
  // are not used.
  address.sin_port = htons(agent.client.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string head = "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent.client.port) +
                             "\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Length: " + std::to_string(apk_bytes.size()) + "\r\n\r\n";
    bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    // send may take fewer bytes than offered, so the offset moves by what was accepted.
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that would end the benchmark.
    for (std::size_t at = 0; sent && at < apk_bytes.size();) {
      const ssize_t n =
          ::send(fd, apk_bytes.data() + at, std::min<std::size_t>(1u << 20, apk_bytes.size() - at), MSG_NOSIGNAL);
      if (n <= 0)
        sent = false;
      else
        at += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    // Reads until the peer closes or an error occurs, so the PUT time includes the wait for the
    // server to answer and close.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply.starts_with("HTTP/1.1 200");
}

// Stage, upload, install, wait; the artifact is let go after the round so
// the grant's ticket limit never binds.
bool agent_install(int round) {
  // The round number goes into both request ids, such as stage-0 and install-0, so that rounds of
  // one run do not share an id.
  const std::string name = std::to_string(round);
  auto at = Clock::now();
  // The size and hash are declared before any byte is sent; the reply supplies the URL and token
  // for the PUT and the artifact id for the install.
  const json ticket = agent.tarno_call("agent_files.stage", {{"target_id", "apk"},
                                                             {"name", "bench.apk"},
                                                             {"request_id", "stage-" + name},
                                                             {"size", apk_bytes.size()},
                                                             {"sha256", apk_sha256}});
  if (!ticket.is_object() || !ticket.contains("url")) return false;
  staged_in.push_back(since(at));
  at = Clock::now();
  if (!put(ticket["url"], ticket["data_token"])) return false;
  put_in.push_back(since(at));
  at = Clock::now();
  const json job = agent.tarno_call(
      "android.app.install",
      {{"id", device_id}, {"artifact_id", ticket["id"]}, {"package", kPackage}, {"request_id", "install-" + name}});
  if (!job.is_object() || !job.contains("id")) return false;
  std::string state = job.value("state", "");
  // Polls while the job is unfinished, at most 6000 times with 5 ms between, so at least 30 s of
  // waiting before giving up. A reply without a state gives an empty string, which ends the loop
  // and fails the round. The end is seen up to one sleep and one call late, and that delay is part
  // of the measured time.
  for (int i = 0; i < 6000 && (state == "running" || state == "cancel_requested"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state = agent.tarno_call("android.install.get", {{"id", job["id"]}}).value("state", "");
  }
  installed_in.push_back(since(at));
  // This call falls inside the caller's whole-round time but in none of the three step times.
  agent.tarno_call("agent_files.cancel", {{"id", ticket["id"]}});
  return state == "completed";
}

void BM_AgentApkInstall(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    if (!agent_install(round++)) return state.SkipWithError("the agent install failed");
    ours.push_back(std::chrono::duration<double>(Clock::now() - began).count());
  }
}
BENCHMARK(BM_AgentApkInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<5>);

void BM_AdbInstall(benchmark::State& state) {
  // HOME and -P point adb at the run's own server, and -s picks the fake phone. Each timed run
  // includes starting the shell and the adb process.
  std::string command = "HOME='" + server->home().string() + "' adb -P " + std::to_string(server->port());
  command += " -s " + serial + " install '" + apk_path.string() + "' > /dev/null";
  for (auto _ : state) {
    const auto began = Clock::now();
    const int status = std::system(command.c_str());
    if (status != 0) return state.SkipWithError("adb install failed");
    theirs.push_back(std::chrono::duration<double>(Clock::now() - began).count());
  }
}
BENCHMARK(BM_AdbInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<5>);

}  // namespace

int main(int argc, char** argv) {
  tarno::testing::TempDir dir;
  // A dex that does not compress, so the APK is 64 MiB on the wire too.
  std::string dex(kDexBytes, '\0');
  // A xorshift generator with a fixed seed, so every run builds the same bytes. The seed must not
  // be zero: zero would stay zero and give a dex that compresses to almost nothing. kDexBytes is a
  // multiple of 8, so the last 8-byte copy ends exactly at the end of the string.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < kDexBytes; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(dex.data() + i, &x, 8);
  }
  apk_path = dir / "bench.apk";
  if (!tarno::testing::apk::write_apk(apk_path, tarno::testing::apk::manifest_for(kPackage), "AndroidManifest.xml",
                                      true, dex)) {
    std::fprintf(stderr, "android_install_bench: the APK was not written\n");
    return 1;
  }
  // clear alone keeps the capacity; shrink_to_fit asks for the 64 MiB back before the APK is
  // loaded into memory.
  dex.clear();
  dex.shrink_to_fit();
  {
    // Loaded up front, so that the timed PUT reads nothing from disk. A short read ends the
    // program, since the size and hash sent to tarnod come from this buffer.
    std::FILE* f = std::fopen(apk_path.c_str(), "rb");
    apk_bytes.resize(fs::file_size(apk_path));
    const bool read = f && std::fread(apk_bytes.data(), 1, apk_bytes.size(), f) == apk_bytes.size();
    if (f) std::fclose(f);
    if (!read) return 1;
  }
  apk_sha256 = tarno::core::agent_files::sha256_hex(apk_bytes);

  auto tools = tarno::testing::FakePackageManager::create();
  tarno::testing::FakeAdbDevice::Options o;
  o.banner =
      "device::ro.product.name=fake;ro.product.model=Bench;ro.product.device=fake;features=shell_v2,cmd,stat_v2,"
      "ls_v2,sendrecv_v2";
  o.shell_environment = tools->environment();
  // A shell function that answers three properties and prints nothing for others.
  o.shell_prelude =
      "getprop() { case \"$1\" in ro.serialno) echo 'BENCH1';; ro.product.model) echo 'Bench';; "
      "ro.build.version.release) echo '14';; esac; }; ";
  auto phone = tarno::testing::FakeAdbDevice::start(o);
  auto started = tarno::testing::AdbServerProcess::start();
  if (!phone || !started) {
    std::fprintf(stderr, "android_install_bench: %s\n",
                 started ? "the fake device did not start" : started.error().c_str());
    return 1;
  }
  server = std::move(*started);
  auto connected = tarno::bench::connect_device(*server, phone->port());
  if (!connected) {
    std::fprintf(stderr, "android_install_bench: the adb server did not take the fake device\n");
    return 1;
  }
  serial = *connected;
  auto daemon = tarno::testing::Daemon::start(tarno::bench::android_daemon(dir.path(), *server));
  if (!daemon) {
    std::fprintf(stderr, "android_install_bench: %s\n", daemon.error().c_str());
    return 1;
  }
  daemon_process.emplace(std::move(*daemon));
  // Returns the whole reply, or a null json when the call failed. contains is false on null, so
  // the checks for result below cover both a failed call and an error reply.
  const auto call = [](std::string_view method, const json& params) {
    auto got = daemon_process->call(method, params);
    return got ? *got : json();
  };
  const json available = call("android.available", json::object());
  if (!available.contains("result") || !available["result"].is_array() || available["result"].empty()) return 1;
  const json attached = call("android.connect_existing", {{"transport_id", available["result"][0]["id"]}});
  if (!attached.contains("result") || !attached["result"].is_object()) {
    std::fprintf(stderr, "android_install_bench: attach failed\n");
    return 1;
  }
  // The id from the attach reply, not the transport id passed in. The agent is granted the host
  // adb: plus this id, and the install names the same device.
  device_id = attached["result"].value("id", "");
  agent = tarno::bench::McpAgent(call, {{"name", "bench"},
                                        {"hosts", {"adb:" + device_id}},
                                        {"capabilities", {"android.apps.read", "android.apps.write"}}});
  if (!agent.error.empty()) {
    std::fprintf(stderr, "android_install_bench: %s\n", agent.error.c_str());
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Below 1 the agent's path was faster: 900 ms against 1000 ms prints 0.900x. The ratio prints as
  // 0 when there are no adb samples, as when a filter leaves that benchmark out.
  const double a = median(ours), b = median(theirs);
  std::printf(
      "median install of a %.1f MiB APK: agent (stage, PUT, android.app.install, wait) %.1f ms; adb install %.1f ms; "
      "ratio %.3fx\n",
      static_cast<double>(apk_bytes.size()) / (1 << 20), a * 1e3, b * 1e3, b > 0 ? a / b : 0.0);
  // These medians are taken separately and leave out the cancel call, so they need not add up to
  // the whole-round median.
  std::printf("median agent steps: stage %.1f ms; PUT %.1f ms; install and wait %.1f ms\n", median(staged_in) * 1e3,
              median(put_in) * 1e3, median(installed_in) * 1e3);
  // The daemon stops before the adb server it uses. The phone and the temporary directory are
  // locals of main, so they go last, when it returns.
  daemon_process->stop();
  daemon_process.reset();
  server.reset();
  return 0;
}
