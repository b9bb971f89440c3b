// Reading a 256 MiB file over tarnod's SFTP channel (block reads of
// RemoteFiles, several in flight) beside OpenSSH's own client (`sftp -b`
// with a batch `get` of the same file to /dev/null) against the same sshd
// on loopback, in the same run, with the same cipher. The sftp runs include
// its connect and authentication, which a second sftp benchmark with an
// empty batch measures so that it can be taken off; the MB/s of both and
// their ratio are printed at the end. Needs root (for sshd) and the
// OpenSSH server and client.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>

#include "tarno/core/sftp/remote_files.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/core/storage/known_hosts_store.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/process.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/protocol/identity.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace ssh = tarno::core::ssh;
namespace kh = tarno::core::storage::known_hosts;
using tarno::testing::Sshd;

constexpr const char* kIdentity = "00000000-0000-4000-8000-000000000001";
constexpr std::uint64_t kFileSize = 256ull << 20;

struct Setup {
  tarno::testing::TempDir dir;
  std::unique_ptr<Sshd> sshd;
  std::optional<tarno::testing::KeyPair> key;
  std::unique_ptr<tarno::core::storage::Store> store;
  std::shared_ptr<ssh::SharedState> shared = std::make_shared<ssh::SharedState>();
  std::string secret;
  tarno::protocol::HostProfile host;
  std::unique_ptr<tarno::kernel::Runtime> runtime;
  std::shared_ptr<ssh::SshConnection> connection;
  std::shared_ptr<ssh::RemoteFiles> files;
  std::string file;
  std::string error;

  Setup() {
    auto started = Sshd::start({"LogLevel ERROR"});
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
    store = std::make_unique<tarno::core::storage::Store>(
        std::move(*tarno::core::storage::Store::open(dir / "tarno.sqlite")));
    (void)store->put("identities", kIdentity, tarno::protocol::Identity{kIdentity, "bench", "key", key->fingerprint});
    secret = tarno::json::write(tarno::json::Value{{"private_key", key->private_text}, {"passphrase", nullptr}});
    shared->secret = [this](std::string_view) -> std::expected<std::string, tarno::protocol::Error> { return secret; };
    host.id = "bench";
    host.name = "bench";
    host.address = "127.0.0.1";
    host.port = sshd->port();
    host.username = "root";
    host.auth = "key";
    host.identity_id = kIdentity;
    host.options["keepalive"] = 0;
    const auto scope = kh::Scope::for_host(host, nullptr, std::nullopt);
    (void)kh::record_host_key(*store, scope, sshd->host_key_fingerprint(), "ssh-ed25519", nullptr);
    runtime = std::make_unique<tarno::kernel::Runtime>(tarno::kernel::Runtime::Options{.workers = 2});

    // A sparse file: both clients read the same bytes from the page cache
    // and the disk is not in the measurement.
    file = (dir / "big").string();
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kFileSize)) != 0) {
      error = "cannot create the file";
      return;
    }
    ::close(fd);
    std::ofstream(dir / "get.batch") << "get " << file << " /dev/null\n";
    std::ofstream(dir / "empty.batch") << "pwd\n";

    ssh::ConnectRequest request;
    request.host = host;
    request.store = store.get();
    request.scope = scope;
    request.shared = shared;
    auto connected = runtime->run_until(ssh::connect(std::move(request)));
    if (!connected) {
      error = connected.error().debug();
      return;
    }
    connection = *connected;
    auto opened = runtime->run_until(ssh::files(connection));
    if (!opened) {
      error = opened.error().message();
      return;
    }
    files = *opened;
  }

  ~Setup() {
    files.reset();
    connection.reset();
    ssh::wait_for_drivers(std::chrono::seconds(5));
    runtime.reset();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The whole file as blocks of `block` bytes with `depth` reads in flight.
asio::awaitable<bool> tarno_round(Setup& s, std::uint64_t block, std::size_t depth) {
  auto opening = s.files->open_positional(s.file);
  auto handle = co_await std::move(opening);
  if (!handle) co_return false;
  std::uint64_t total = 0;
  {
    ssh::BlockReader reader(*handle, kFileSize, block, depth);
    for (;;) {
      auto reading = reader.next();
      auto data = co_await std::move(reading);
      if (!data) co_return false;
      if (data->empty()) break;
      total += data->size();
      benchmark::DoNotOptimize(data->data());
    }
  }
  auto closing = handle->close();
  co_await std::move(closing);
  co_return total == kFileSize;
}

asio::awaitable<bool> sftp_round(Setup& s, const std::string& batch) {
  tarno::kernel::ProcessOptions options;
  const std::string known = (s.dir / "known_hosts").string();
  options.argv = {"sftp",
                  "-q",
                  "-b", (s.dir / batch).string(),
                  "-F", "/dev/null",
                  "-o", "BatchMode=yes",
                  "-o", "StrictHostKeyChecking=no",
                  "-o", "UserKnownHostsFile=" + known,
                  "-o", "GlobalKnownHostsFile=/dev/null",
                  "-o", "IdentitiesOnly=yes",
                  "-o", "Ciphers=aes256-gcm@openssh.com",
                  "-o", "KexAlgorithms=curve25519-sha256",
                  "-o", "Compression=no",
                  "-i", s.key->private_path.string(),
                  "-P", std::to_string(s.sshd->port()),
                  "root@127.0.0.1"};
  options.in = tarno::kernel::Stdio::null();
  options.out = tarno::kernel::Stdio::null();
  options.err = tarno::kernel::Stdio::null();
  auto spawning = tarno::kernel::spawn_process(std::move(options));
  auto child = co_await std::move(spawning);
  if (!child) co_return false;
  auto waiting = child->wait();
  auto status = co_await std::move(waiting);
  co_return status.success();
}

void BM_TarnoSftpRead(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(("sshd unavailable: " + s.error).c_str());
    return;
  }
  const auto block = static_cast<std::uint64_t>(state.range(0));
  const auto depth = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    if (!s.runtime->run_until(tarno_round(s, block, depth))) {
      state.SkipWithError("the tarnod read failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
// The block length of RemoteFiles with the copy engine's 8 reads in flight,
// then deeper pipelines and the server's own read limit.
BENCHMARK(BM_TarnoSftpRead)
    ->Args({32768, 8})
    ->Args({32768, 32})
    ->Args({32768, 64})
    ->Args({65536, 32})
    ->Args({261120, 8})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(4.0)
    ->UseRealTime();

void BM_OpenSshSftpGet(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(("sshd unavailable: " + s.error).c_str());
    return;
  }
  for (auto _ : state) {
    if (!s.runtime->run_until(sftp_round(s, "get.batch"))) {
      state.SkipWithError("the sftp get failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_OpenSshSftpGet)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();

// sftp's connect, authentication and start without a transfer.
void BM_OpenSshSftpConnect(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(("sshd unavailable: " + s.error).c_str());
    return;
  }
  for (auto _ : state) {
    if (!s.runtime->run_until(sftp_round(s, "empty.batch"))) {
      state.SkipWithError("the sftp connect failed");
      return;
    }
  }
}
BENCHMARK(BM_OpenSshSftpConnect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Prints the usual table, then the MB/s of each tarnod setting and of sftp
// (its connect taken off) and the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred)
        times_[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto get = times_.find("BM_OpenSshSftpGet");
    const auto connect = times_.find("BM_OpenSshSftpConnect");
    if (get == times_.end() || connect == times_.end()) return;
    const double mb = static_cast<double>(kFileSize) / 1e6;
    const double sftp = mb / (get->second - connect->second);
    auto& out = GetOutputStream();
    out << std::fixed << std::setprecision(1) << "openssh sftp get: " << sftp << " MB/s (" << mb / get->second
        << " MB/s with its connect of " << connect->second * 1000 << " ms)\n";
    for (const auto& [name, seconds] : times_) {
      if (!name.starts_with("BM_TarnoSftpRead/")) continue;
      const double ours = mb / seconds;
      out << std::setprecision(1) << "tarnod block/depth " << name.substr(17) << ": " << ours << " MB/s, "
          << std::setprecision(2) << "tarnod / sftp = " << ours / sftp << "\n";
    }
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
