#pragma once
// A Core and a loopback sshd that trusts a client key saved as an identity:
// what the tests of the core's SSH paths start from.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/service/known_hosts.hpp"
#include "tarno/core/rpc/stopping.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/json/json.hpp"
#include "tarno/protocol/identity.hpp"
#include "tarno/testing/sshd.hpp"

namespace tarno::testing {

// Everything a terminal session has printed so far.
inline std::string output_of(core::terminal::Session& session) {
  auto read = session.output.lock()->read(0, 1 << 20);
  return std::string(read.bytes.begin(), read.bytes.end());
}

class SshHostTest : public CoreTest {
 protected:
  ~SshHostTest() override {
    // The core's connections go with its stop; their drivers end before
    // the runtime does.
    if (core) runtime.run_until(core::service::stopping::stop_resources(*core));
    core.reset();
    EXPECT_TRUE(core::ssh::wait_for_drivers(std::chrono::seconds(10)));
  }

  // An sshd with `config`, a client key it trusts and a saved key identity
  // for it; false with `reason` when sshd cannot start.
  bool start_sshd(std::vector<std::string> config = {}) {
    auto started = Sshd::start(std::move(config));
    if (!started) {
      reason = started.error();
      return false;
    }
    sshd = std::move(*started);
    auto made = make_key(dir / "id_ed25519");
    if (!made) {
      reason = made.error();
      return false;
    }
    key = std::move(*made);
    sshd->authorize(*key);
    EXPECT_TRUE(
        core->store().put("identities", kIdentity, protocol::Identity{kIdentity, "key", "key", key->fingerprint}));
    EXPECT_TRUE(
        secrets->put(kIdentity, json::write(json::Value{{"private_key", key->private_text}, {"passphrase", nullptr}})));
    return true;
  }

  // A host on the sshd, as root with the saved key.
  protocol::HostProfile host_profile(std::string id = "target") const {
    protocol::HostProfile h;
    h.id = std::move(id);
    h.name = h.id;
    h.address = "127.0.0.1";
    h.port = sshd->port();
    h.username = "root";
    h.auth = "key";
    h.identity_id = kIdentity;
    return h;
  }

  // Saves `host` and gives its pooled connection, the server's key accepted
  // on the first attempt.
  core::service::connections::ConnectionPtr trusted_connection(const protocol::HostProfile& host) {
    namespace conn = core::service::connections;
    EXPECT_TRUE(core->store().put("hosts", host.id, host));
    auto first = runtime.run_until(conn::connection(*core, host.id, std::nullopt));
    EXPECT_FALSE(first);
    if (first) return *first;
    EXPECT_TRUE(admin_call("trust.accept", {{"trust_id", first.error().data["trust_id"]},
                                            {"fingerprint", first.error().data["fingerprint"]}}));
    auto connected = runtime.run_until(conn::connection(*core, host.id, std::nullopt));
    EXPECT_TRUE(connected) << connected.error().debug();
    return connected ? *connected : nullptr;
  }

  static constexpr const char* kIdentity = "00000000-0000-4000-8000-000000000009";
  std::unique_ptr<Sshd> sshd;
  std::optional<KeyPair> key;
  std::string reason;
};

}  // namespace tarno::testing
