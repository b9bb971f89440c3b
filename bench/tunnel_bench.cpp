// 1 GiB over a tunnel: curl downloads a file from `python3 -m http.server`
// through tarnod's local tunnel and through OpenSSH's `ssh -L`, then through
// tarnod's dynamic tunnel and `ssh -D` (curl --socks5-hostname), all over
// the same loopback sshd with one cipher, in turns in the same run. Prints
// the best rate of each and ours/OpenSSH.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/listening_process.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "flags.hpp"

namespace {

using nlohmann::json;
using tarno::testing::ListeningProcess;
using namespace std::chrono_literals;

// TUNNEL_BENCH_MIB sets another size.
const std::uint64_t kBytes = [] {
  // The variable counts MiB and the shift turns it into bytes: 64 gives 67,108,864, and unset
  // gives 1024 MiB, 1,073,741,824 bytes.
  const char* mib = std::getenv("TUNNEL_BENCH_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 1024ull) << 20;
}();
// The one cipher tarnod offers first.
constexpr const char* kCipher = "aes256-gcm@openssh.com";

// Without $TARNOD the path is worked out from this executable's own: /build/bench/tunnel_bench
// leads to /build/daemon/tarnod.
std::filesystem::path tarnod() {
  if (const char* given = std::getenv("TARNOD")) return given;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "daemon" / "tarnod";
}

// The servers, key and daemon shared by all runs, built in order of need: sshd, a key it accepts,
// the web server, then tarnod with a saved identity and a trusted host. The constructor stops at
// the first failure and puts the reason in `error`; members after that point stay empty, so
// nothing else here may be used unless `error` is empty.
struct Setup {
  tarno::testing::TempDir dir;
  std::unique_ptr<tarno::testing::Sshd> sshd;
  std::optional<tarno::testing::KeyPair> key;
  std::unique_ptr<ListeningProcess> http;
  std::optional<tarno::testing::Daemon> daemon;
  std::string host_id;
  std::string error;

  Setup() {
    // The server accepts a single cipher, so tarnod and ssh cannot end up comparing different
    // ones.
    auto started = tarno::testing::Sshd::start({"LogLevel ERROR", std::string("Ciphers ") + kCipher});
    if (!started) {
      error = started.error();
      return;
    }
    sshd = std::move(*started);
    auto made = tarno::testing::make_key(dir / "id_ed25519");
    if (!made) {
      error = made.error();
      return;
    }
    key = std::move(*made);
    sshd->authorize(*key);
    // Sparse: the file costs no disk, and the server reads zeros.
    std::filesystem::create_directories(dir / "www");
    std::ofstream(dir / "www" / "big.bin").close();
    std::filesystem::resize_file(dir / "www" / "big.bin", kBytes);
    auto web = ListeningProcess::http_server(dir / "www");
    if (!web) {
      error = web.error();
      return;
    }
    http = std::move(*web);
    auto run = tarno::testing::Daemon::start({tarnod(), dir / "data", dir.path(), {}});
    if (!run) {
      error = "cannot start tarnod: " + run.error();
      return;
    }
    daemon.emplace(std::move(*run));
    // The identity is saved first because the host record refers to its id. A reply without a
    // result becomes an empty object, so the lookups that follow yield defaults instead of
    // throwing.
    const json identity = call("identities.save", {{"identity", {{"id", ""}, {"name", "k"}, {"kind", "key"}}},
                                                   {"private_key", key->private_text}})
                              .value("result", json::object());
    const json host = call("hosts.save", {{"host",
                                           {{"id", ""},
                                            {"name", "bench"},
                                            {"address", "127.0.0.1"},
                                            {"port", sshd->port()},
                                            {"username", "root"},
                                            {"auth", "key"},
                                            {"identity_id", identity.value("id", "")}}}})
                          .value("result", json::object());
    // This test is expected to be refused, since the server's key is not known yet. The refusal's
    // data carries the trust_id and fingerprint that trust.accept needs; any other answer ends the
    // setup.
    const json tested = call("hosts.test", {{"host", host}});
    const json refusal = tested.value("error", json::object()).value("data", json::object());
    if (!refusal.contains("trust_id")) std::fprintf(stderr, "hosts.test: %s\n", tested.dump().c_str());
    if (!refusal.contains("trust_id")) {
      error = "the host's key was not offered for trust";
      return;
    }
    // Has to come before the first tunnel is started, as the tunnels connect to this host.
    call("trust.accept", {{"trust_id", refusal["trust_id"]}, {"fingerprint", refusal["fingerprint"]}});
    host_id = host.value("id", "");
  }
  ~Setup() {
    // Empty when the setup failed before the daemon was started.
    if (daemon) daemon->stop();
  }
  // Always returns an object, so callers can chain value() on it. A call that fails is printed and
  // gives an empty object, while an error reply from the daemon is handed back whole, which the
  // host test relies on.
  json call(std::string_view method, const json& params) {
    auto got = daemon->call(method, params, 30s);
    if (!got) std::fprintf(stderr, "%s: %s\n", std::string(method).c_str(), got.error().message.c_str());
    return got && got->is_object() ? *got : json::object();
  }

  // A running tarnod tunnel of `kind` on a free port; 0 when it did not start.
  std::uint16_t tunnel(const std::string& kind) {
    const std::uint16_t port = tarno::testing::free_loopback_port();
    // The port is chosen here so that it can be returned to the caller. A dynamic tunnel has no
    // fixed target, because each SOCKS request names its own, hence port 0.
    const json saved = call("tunnels.save", {{"rule",
                                              {{"name", kind},
                                               {"host_id", host_id},
                                               {"kind", kind},
                                               {"listen_port", port},
                                               {"target_port", kind == "dynamic" ? 0 : http->port()}}}});
    const std::string id = saved.value("result", json::object()).value("id", "");
    const json started = call("tunnels.start", {{"id", id}});
    if (started.value("result", json::object()).value("state", "") != "running") {
      std::fprintf(stderr, "tunnels.start: %s\n", started.dump().c_str());
      return 0;
    }
    return port;
  }

  // OpenSSH with the same key, server and cipher, forwarding from PORT.
  std::expected<std::unique_ptr<ListeningProcess>, std::string> openssh(const std::string& forward) {
    // BatchMode makes ssh fail instead of waiting for a prompt. The two host key options let it
    // accept this server's key without asking and without touching the user's known_hosts.
    return ListeningProcess::start({"ssh", "-N", "-T", "-c", kCipher, "-i", key->private_path.string(), "-o",
                                    "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                                    "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-p",
                                    std::to_string(sshd->port()), forward, "root@127.0.0.1"});
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Downloads the file through the proxy or port; MB/s, or none.
std::optional<double> download(std::uint16_t port, bool socks, std::uint16_t http_port) {
  // The body is thrown away and curl writes its average speed in bytes per second, so on success
  // the output is just that number.
  std::vector<std::string> argv{"curl", "-sS", "-o", "/dev/null", "-w", "%{speed_download}"};
  if (socks) {
    argv.push_back("--socks5-hostname");
    // For SOCKS, `port` is the proxy and the URL names the web server itself; this option leaves
    // resolving "localhost" to the proxy. For a local tunnel the URL points at the tunnel's port
    // and `http_port` is not used.
    argv.push_back("127.0.0.1:" + std::to_string(port));
    argv.push_back("http://localhost:" + std::to_string(http_port) + "/big.bin");
  } else {
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/big.bin");
  }
  auto ran = tarno::testing::run_command(argv);
  if (!ran || ran->exit_code != 0) {
    std::fprintf(stderr, "curl: %s\n", ran ? ran->output.c_str() : ran.error().c_str());
    return std::nullopt;
  }
  // Bytes per second to MB/s: 536870912 becomes 536.9.
  return std::strtod(ran->output.c_str(), nullptr) / 1e6;
}

// [local ours, local OpenSSH, dynamic ours, dynamic OpenSSH]
double best[4] = {0, 0, 0, 0};

// The first argument picks a dynamic or a local tunnel, the second OpenSSH or tarnod. The tunnel
// is brought up before the loop, so its start is not part of any figure.
void BM_Tunnel(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const bool dynamic = state.range(0) != 0;
  const bool openssh = state.range(1) != 0;
  // Holds the ssh process for the whole run; it must outlive the loop or the forward would go away
  // under curl.
  std::unique_ptr<ListeningProcess> client;
  std::uint16_t port = 0;
  if (openssh) {
    auto started = s.openssh(dynamic ? "-DPORT" : "-LPORT:127.0.0.1:" + std::to_string(s.http->port()));
    if (!started) return state.SkipWithError(started.error().c_str());
    client = std::move(*started);
    // The number that takes the place of PORT in the forward argument.
    port = client->port();
  } else {
    port = s.tunnel(dynamic ? "dynamic" : "local");
    if (port == 0) return state.SkipWithError("the tunnel did not start");
  }
  for (auto _ : state) {
    auto rate = download(port, dynamic, s.http->port());
    if (!rate) {
      std::fprintf(stderr, "tarnod: %s\n", s.daemon->stderr_text().c_str());
      return state.SkipWithError("curl failed");
    }
    // The time is derived from curl's own rate, not from a clock around the process, so starting
    // curl does not count. 1073.7 MB at 500 MB/s gives 2.147 s.
    state.SetIterationTime(static_cast<double>(kBytes) / 1e6 / *rate);
    // The index follows the order of `best`: dynamic adds 2 and OpenSSH adds 1, so ssh -D lands in
    // 3. Each combination is registered twice, and the better of its runs stays.
    double& b = best[(dynamic ? 2 : 0) + (openssh ? 1 : 0)];
    b = std::max(b, *rate);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// Ours and OpenSSH in turns, so that drift of the machine falls on both.
BENCHMARK(BM_Tunnel)
    ->ArgNames({"dynamic", "openssh"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Apply(tarno::bench::iterations<1>)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The OpenSSH rates are the divisors, so the line needs both; a filter that leaves one of them
  // out suppresses it.
  if (best[1] > 0 && best[3] > 0)
    std::printf(
        "%.0f MiB over %s: local tunnel %.1f MB/s, ssh -L %.1f MB/s, ratio %.2f; dynamic tunnel %.1f MB/s, ssh -D %.1f "
        "MB/s, ratio %.2f\n",
        static_cast<double>(kBytes >> 20), kCipher, best[0], best[1], best[0] / best[1], best[2], best[3],
        best[2] / best[3]);
  return 0;
}
