#pragma once
// tarnod with a saved, trusted SSH host on an OpenSSH server of the test's
// own, whose sessions keep their tmux and screen servers in the test's
// socket directories (MuxServers). start_host takes further sshd settings,
// such as a PATH for the host's sessions.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tarno/testing/mux_servers.hpp"
#include "tarno/testing/sshd.hpp"
#include "daemon_calls.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {

class MuxHostTest : public TarnodTest {
 protected:
  using json = nlohmann::json;
  static constexpr auto kCall = 30s;

  // False (the test skipped) when a multiplexer or sshd is missing.
  bool start_host(const std::string& sshd_extra = {}) {
    namespace fs = std::filesystem;
    if (!fs::exists(TARNOD_PATH)) {
      skip_ = "tarnod is not built beside this test";
      return false;
    }
    if (const char* tool = tarno::testing::MuxServers::missing_tool()) {
      skip_ = std::string(tool) + " is not installed (scripts/install-deps installs it)";
      return false;
    }
    mux.emplace(dir.path());
    auto started = tarno::testing::Sshd::start({mux->sshd_setting() + sshd_extra});
    if (!started) {
      skip_ = started.error();
      return false;
    }
    sshd = std::move(*started);
    auto key = tarno::testing::make_key(dir / "id_ed25519");
    EXPECT_TRUE(key) << key.error();
    if (!key) return false;
    sshd->authorize(*key);
    auto run = Daemon::start(options());
    EXPECT_TRUE(run) << run.error();
    if (!run) return false;
    daemon.emplace(std::move(*run));
    const json identity = result("identities.save", {{"identity", {{"id", ""}, {"name", "deploy"}, {"kind", "key"}}},
                                                     {"private_key", key->private_text}});
    identity_id = identity.value("id", "");
    const json host = save_host("target");
    host_id = host.value("id", "");
    const json first = answer("hosts.test", {{"host", host}});
    const json& data = first["error"]["data"];
    EXPECT_EQ(first["error"].value("code", ""), "host_key_unknown") << first.dump();
    EXPECT_EQ(result("trust.accept", {{"trust_id", data["trust_id"]}, {"fingerprint", data["fingerprint"]}})["trusted"],
              true);
    return true;
  }
  const std::string& skip_reason() const { return skip_; }

  ~MuxHostTest() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }

  // A saved host on the server, as stored.
  json save_host(const std::string& name) {
    const json host = {{"id", ""},           {"name", name},  {"address", "127.0.0.1"},    {"port", sshd->port()},
                       {"username", "root"}, {"auth", "key"}, {"identity_id", identity_id}};
    return result("hosts.save", {{"host", host}});
  }

  tarno::testing::CommandResult host_shell(const std::string& script) { return mux->shell(script); }

  json answer(std::string_view method, const json& params, tarno::testing::Millis timeout = kCall) {
    return testing::answer(*daemon, method, params, timeout);
  }
  json result(std::string_view method, const json& params) { return testing::result(*daemon, method, params, kCall); }
  json sessions() { return result("remote_sessions.list", {{"target", host_id}}).value("sessions", json::array()); }

  std::optional<tarno::testing::MuxServers> mux;  // its servers end after the daemon stops
  std::unique_ptr<tarno::testing::Sshd> sshd;
  std::optional<Daemon> daemon;
  std::string host_id;
  std::string identity_id;

 private:
  std::string skip_;
};

}  // namespace tarno::daemon::testing
