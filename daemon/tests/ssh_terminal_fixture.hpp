#pragma once
// The daemon with a saved host on a loopback OpenSSH server whose key is
// trusted, and the calls that open, type into and follow its terminals.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_calls.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarnod_fixture.hpp"
#include "terminal_streams.hpp"

namespace tarno::daemon::testing {

using nlohmann::json;
using tarno::testing::KeyPair;
using tarno::testing::Millis;
using tarno::testing::Sshd;

inline constexpr auto kConnectCall = std::chrono::seconds(30);

class SshTerminalTest : public TarnodTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
  }
  ~SshTerminalTest() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }

  // An sshd with `config`, the daemon, the client key's identity and a saved
  // host on the server whose key is trusted; false (with `reason`) when the
  // server cannot start.
  bool start(std::vector<std::string> config, json host_fields = json::object()) {
    auto started = Sshd::start(std::move(config));
    if (!started) {
      reason = started.error();
      return false;
    }
    sshd = std::move(*started);
    if (!make_client_key()) return false;
    sshd->authorize(*key);
    return prepare(sshd->port(), std::move(host_fields));
  }
  bool make_client_key() {
    auto made = tarno::testing::make_key(dir / "id_ed25519");
    if (!made) {
      reason = made.error();
      return false;
    }
    key = std::move(*made);
    return true;
  }
  // The daemon with the key's identity and a trusted saved host on `port`.
  bool prepare(std::uint16_t port, json host_fields) {
    auto run = Daemon::start(options());
    EXPECT_TRUE(run) << run.error();
    if (!run) return false;
    daemon.emplace(std::move(*run));

    host_id = save_trusted_host(*daemon, port, *key, "target", host_fields).value("id", "");
    return true;
  }

  json answer(std::string_view method, const json& params, Millis timeout = kConnectCall) {
    return testing::answer(*daemon, method, params, timeout);
  }
  json result(std::string_view method, const json& params) {
    return testing::result(*daemon, method, params, kConnectCall);
  }

  std::string open(json params = json::object()) {
    params["target"] = host_id;
    return open_terminal(*daemon, params, kConnectCall).value("id", "");
  }
  void type(const std::string& id, std::string_view text) { testing::type(*daemon, id, text); }
  json info(const std::string& id) { return result("exec.read", {{"id", id}})["session"]; }
  std::optional<Stream> attach(const std::string& id) { return testing::attach(*daemon, id); }

  std::unique_ptr<Sshd> sshd;
  std::optional<KeyPair> key;
  std::optional<Daemon> daemon;
  std::string host_id;
  std::string reason;
};

}  // namespace tarno::daemon::testing
