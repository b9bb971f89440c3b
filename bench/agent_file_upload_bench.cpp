// An agent's upload end to end: tarno_call agent_files.upload of a 256 MiB
// file (the ticket), then one PUT of its bytes to the ticket's URL on the
// real tarnod, which passes them through a scratch file and a staging name
// to the loopback sshd over SFTP; beside it, in the same run, OpenSSH's
// `sftp put` of the same file to the same server, with its connect and
// login (an sftp run with an empty batch) taken off. Each side keeps its
// best of three rounds; prints MB/s of each and ours / theirs.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp_bench_support.hpp"
#include "tarno/core/agent_files/agent_files.hpp"
#include "tarnod_bench_support.hpp"
#include "flags.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kBytes = 256u << 20;

struct Setup : tarno::bench::TarnodWithHost {
  tarno::bench::McpAgent agent;
  fs::path remote;
  fs::path local;
  std::string bytes;
  std::string sha256;

  Setup() {
    if (!error.empty()) return;
    agent = tarno::bench::McpAgent([this](std::string_view m, const json& p) { return call(m, p); },
                                   {{"name", "bench"}, {"hosts", {host_id}}, {"capabilities", {"sftp.write"}}});
    if (!agent.error.empty()) {
      error = agent.error;
      return;
    }
    remote = dir / "remote";
    fs::create_directories(remote);
    // Bytes that do not compress, the same for both sides.
    bytes.resize(kBytes);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < kBytes; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(bytes.data() + i, &x, 8);
    }
    sha256 = tarno::core::agent_files::sha256_hex(bytes);
    local = dir / "upload.bin";
    std::ofstream(local, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(dir / "put.batch") << "put " << local.string() << " " << (remote / "sftp.bin").string() << "\n";
    std::ofstream(dir / "empty.batch") << "pwd\n";
  }

  bool sftp(const std::string& batch) {
    auto run = tarno::testing::run_command(
        {"sftp", "-q", "-b", (dir / batch).string(), "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-i",
         server.key->private_path.string(), "-P", std::to_string(server.sshd->port()), "root@127.0.0.1"});
    return run && run->exit_code == 0;
  }

  // The ticket, then the PUT; whether the answer was 200 and the file is there.
  bool upload(int round) {
    const std::string target = (remote / ("agent-" + std::to_string(round) + ".bin")).string();
    const json ticket = agent.tarno_call("agent_files.upload", {{"target_id", host_id},
                                                                {"path", target},
                                                                {"request_id", "bench-" + std::to_string(round)},
                                                                {"size", kBytes},
                                                                {"sha256", sha256}});
    if (!ticket.is_object() || !ticket.contains("url")) return false;
    const std::string url = ticket["url"];
    const std::string path = url.substr(url.find('/', url.find("//") + 2));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(agent.client.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string head = "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent.client.port) +
                               "\r\nAuthorization: Bearer " + ticket["data_token"].get<std::string>() +
                               "\r\nContent-Length: " + std::to_string(kBytes) + "\r\n\r\n";
      bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
      for (std::size_t at = 0; sent && at < bytes.size();) {
        const ssize_t n =
            ::send(fd, bytes.data() + at, std::min<std::size_t>(1u << 20, bytes.size() - at), MSG_NOSIGNAL);
        if (n <= 0)
          sent = false;
        else
          at += static_cast<std::size_t>(n);
      }
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::error_code ec;
    return reply.starts_with("HTTP/1.1 200") && fs::file_size(target, ec) == kBytes;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double best_ours = 0, best_theirs = 0;

double seconds_of(Clock::time_point began) { return std::chrono::duration<double>(Clock::now() - began).count(); }

void BM_AgentFileUpload(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  int round = 0;
  double best = 1e9;
  for (auto _ : state) {
    const auto began = Clock::now();
    if (!s.upload(round++)) return state.SkipWithError("the upload failed");
    const double took = seconds_of(began);
    best = std::min(best, took);
    state.SetIterationTime(took);
  }
  best_ours = static_cast<double>(kBytes) / 1e6 / best;
  state.counters["MB/s"] = best_ours;
}

void BM_OpenSshSftpPut(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  double best_put = 1e9, best_connect = 1e9;
  for (auto _ : state) {
    auto began = Clock::now();
    if (!s.sftp("put.batch")) return state.SkipWithError("sftp put failed");
    const double put = seconds_of(began);
    began = Clock::now();
    if (!s.sftp("empty.batch")) return state.SkipWithError("sftp failed");
    best_connect = std::min(best_connect, seconds_of(began));
    best_put = std::min(best_put, put);
    state.SetIterationTime(put);
  }
  best_theirs = static_cast<double>(kBytes) / 1e6 / std::max(best_put - best_connect, 1e-6);
  state.counters["MB/s"] = best_theirs;
}

BENCHMARK(BM_OpenSshSftpPut)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<3>)->UseManualTime();
BENCHMARK(BM_AgentFileUpload)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<3>)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (best_ours > 0 && best_theirs > 0)
    std::printf(
        "256 MiB upload to the loopback sshd, best of 3: agent_files.upload + PUT %.1f MB/s, sftp put (less its "
        "connect) %.1f MB/s; tarnod / sftp %.2f\n",
        best_ours, best_theirs, best_ours / best_theirs);
  return 0;
}
