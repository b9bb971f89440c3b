#pragma once
// A Core of the benchmark's own process on a fresh data directory, with a
// loopback sshd and a saved host on it whose key the desktop trusted, so
// that an agent's calls can be measured without a socket in the way.
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/platform/secret_store.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/identity.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarnod_bench_support.hpp"

namespace tarno::bench {

struct CoreWithHost : SshServer {
  using Result = std::expected<nlohmann::json, protocol::RpcError>;
  static constexpr const char* kHost = "bench";

  std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<platform::SecretStore> previous;
  kernel::Runtime runtime{{.workers = 4}};
  std::shared_ptr<core::service::Core> core;
  std::string admin;

  Result call(const std::string& token, const std::string& method, nlohmann::json params = nlohmann::json::object()) {
    return runtime.run_until(core->call(token, method, std::move(params)));
  }

  // Opens the Core; sets `error` when it cannot.
  void open_core() {
    if (!error.empty()) return;
    previous = platform::set_secret_store_for_testing(secrets);
    auto opened = core::service::Core::open(dir / "data", runtime.executor());
    if (!opened) return void(error = opened.error().report());
    core = std::move(*opened);
    std::ifstream in(dir / "data" / "admin.token", std::ios::binary);
    std::getline(in, admin);
  }

  // Saves the client key as an identity and kHost on the server, accepts
  // the server's key the way the desktop does it, and turns agents on; the
  // reason when a step fails, else empty.
  std::string save_trusted_host(const char* identity, bool shell_integration) {
    (void)core->store().put("identities", identity, protocol::Identity{identity, "key", "key", key->fingerprint});
    (void)secrets->put(identity, json::write(json::Value{{"private_key", key->private_text}, {"passphrase", nullptr}}));
    protocol::HostProfile host;
    host.id = kHost;
    host.name = kHost;
    host.address = "127.0.0.1";
    host.port = sshd->port();
    host.username = "root";
    host.auth = "key";
    host.identity_id = identity;
    if (!shell_integration) host.options["shell_integration"] = false;
    if (!core->store().put("hosts", host.id, host)) return "cannot save the host";
    auto first = runtime.run_until(core::service::connections::connection(*core, kHost, std::nullopt));
    if (first) return "the host key was trusted without asking";
    if (!call(admin, "trust.accept",
              {{"trust_id", first.error().data["trust_id"]}, {"fingerprint", first.error().data["fingerprint"]}}))
      return "trust.accept failed";
    if (!call(admin, "settings.update", {{"mcp_enabled", true}})) return "cannot enable agents";
    return {};
  }
};

}  // namespace tarno::bench
