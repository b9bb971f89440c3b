#pragma once
// What the SSH benchmarks share: an sshd on loopback with a client key it
// accepts, a store that holds the key identity and the pinned host key, the
// host profile, and a small runtime for tarnod's SSH layer.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnod_bench_support.hpp"
#include "tarno/core/service/host_key_trust.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/core/storage/known_hosts_store.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/process.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/protocol/identity.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace tarno::bench {

struct SshBenchSetup : SshServer {
  static constexpr const char* kIdentity = "00000000-0000-4000-8000-000000000001";

  std::unique_ptr<core::storage::Store> store;
  std::shared_ptr<core::ssh::SharedState> shared = std::make_shared<core::ssh::SharedState>();
  std::shared_ptr<core::service::known_hosts::TrustState> trust =
      std::make_shared<core::service::known_hosts::TrustState>();
  std::string secret;
  protocol::HostProfile host;
  std::unique_ptr<kernel::Runtime> runtime;

  SshBenchSetup() {
    if (!error.empty()) return;
    store = std::make_unique<core::storage::Store>(std::move(*core::storage::Store::open(dir / "tarno.sqlite")));
    (void)store->put("identities", kIdentity, protocol::Identity{kIdentity, "bench", "key", key->fingerprint});
    secret = json::write(json::Value{{"private_key", key->private_text}, {"passphrase", nullptr}});
    shared->secret = [this](std::string_view) -> std::expected<std::string, protocol::Error> { return secret; };
    shared->identity = [this](std::string_view id) { return store->get<protocol::Identity>("identities", id); };
    host.id = "bench";
    host.name = "bench";
    host.address = "127.0.0.1";
    host.port = sshd->port();
    host.username = "root";
    host.auth = "key";
    host.identity_id = kIdentity;
    host.options["keepalive"] = 0;
    // The host key is pinned the way trust.accept does it.
    (void)core::storage::known_hosts::record_host_key(*store, scope(), sshd->host_key_fingerprint(), "ssh-ed25519",
                                                      nullptr);
    runtime = std::make_unique<kernel::Runtime>(kernel::Runtime::Options{.workers = 2});
  }

  core::storage::known_hosts::Scope scope() const {
    return core::storage::known_hosts::Scope::for_host(host, nullptr, std::nullopt);
  }

  // A verifier of the pinned host key, as the core makes one per hop.
  std::shared_ptr<core::ssh::HostKeyVerifier> verifier() const {
    return std::make_shared<core::service::known_hosts::StoreVerifier>(*store, trust, scope());
  }

  ~SshBenchSetup() {
    // Drivers of the last connections finish on the runtime's executors.
    core::ssh::wait_for_drivers(std::chrono::seconds(5));
    runtime.reset();
  }
};

// Runs an OpenSSH client with its standard streams on /dev/null; whether
// it succeeded.
inline boost::asio::awaitable<bool> run_quietly(std::vector<std::string> argv) {
  kernel::ProcessOptions options;
  options.argv = std::move(argv);
  options.in = kernel::Stdio::null();
  options.out = kernel::Stdio::null();
  options.err = kernel::Stdio::null();
  auto spawning = kernel::spawn_process(std::move(options));
  auto child = co_await std::move(spawning);
  if (!child) co_return false;
  auto waiting = child->wait();
  auto status = co_await std::move(waiting);
  co_return status.success();
}

// A fresh connection's exec of `true`: a session channel, the request and
// its exit status; whether it was 0.
inline boost::asio::awaitable<bool> exec_true(core::ssh::ConnectRequest request) {
  namespace ssh = core::ssh;
  auto connecting = ssh::connect(std::move(request));
  auto connection = co_await std::move(connecting);
  if (!connection) co_return false;
  auto opening = (*connection)->channel();
  auto channel = co_await std::move(opening);
  if (!channel) co_return false;
  auto executing = channel->request_exec("true");
  auto accepted = co_await std::move(executing);
  if (!accepted || !*accepted) co_return false;
  std::optional<std::uint32_t> status;
  for (;;) {
    auto next = channel->next_event();
    auto event = co_await std::move(next);
    if (!event || event->kind == ssh::ChannelEvent::Kind::closed) break;
    if (event->kind == ssh::ChannelEvent::Kind::exit_status) status = event->exit_status;
  }
  co_return status == 0u;
}

// OpenSSH's client running `true` on the set-up's server with its key, no
// connection sharing and the options given (ssh -o NAME=VALUE).
inline std::vector<std::string> openssh_true(const SshBenchSetup& s, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {"ssh",
                                   "-o",
                                   "ControlMaster=no",
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "StrictHostKeyChecking=no",
                                   "-o",
                                   "UserKnownHostsFile=" + (s.dir / "known_hosts").string(),
                                   "-o",
                                   "GlobalKnownHostsFile=/dev/null",
                                   "-o",
                                   "IdentitiesOnly=yes"};
  for (const auto& option : options) {
    argv.push_back("-o");
    argv.push_back(option);
  }
  for (std::string arg :
       {std::string("-F"), std::string("/dev/null"), std::string("-i"), s.key->private_path.string(), std::string("-p"),
        std::to_string(s.sshd->port()), std::string("root@127.0.0.1"), std::string("true")})
    argv.push_back(std::move(arg));
  return argv;
}

// Runs OpenSSH's sftp with the batch file `batch` against the setup's
// server, held to the cipher and MAC our connection negotiated; whether it
// succeeded.
inline boost::asio::awaitable<bool> sftp_batch(const SshBenchSetup& s, std::filesystem::path batch,
                                               core::ssh::SshConnection::Algorithms algorithms) {
  const std::string known = (s.dir / "known_hosts").string();
  std::vector<std::string> argv = {"sftp", "-q",
                                   "-b",   batch.string(),
                                   "-F",   "/dev/null",
                                   "-o",   "BatchMode=yes",
                                   "-o",   "StrictHostKeyChecking=no",
                                   "-o",   "UserKnownHostsFile=" + known,
                                   "-o",   "GlobalKnownHostsFile=/dev/null",
                                   "-o",   "IdentitiesOnly=yes",
                                   "-o",   "Ciphers=" + algorithms.cipher,
                                   "-o",   "KexAlgorithms=curve25519-sha256",
                                   "-o",   "Compression=no",
                                   "-i",   s.key->private_path.string(),
                                   "-P",   std::to_string(s.sshd->port())};
  // An AEAD cipher carries its own tag; any other takes our MAC too.
  if (!algorithms.mac.starts_with("aead")) {
    argv.push_back("-o");
    argv.push_back("MACs=" + algorithms.mac);
  }
  argv.push_back("root@127.0.0.1");
  auto running = run_quietly(std::move(argv));
  co_return co_await std::move(running);
}

}  // namespace tarno::bench
