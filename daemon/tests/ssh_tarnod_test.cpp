// SSH connections through the real tarnod and its control socket, against
// OpenSSH servers started on loopback: the first hosts.test of a saved host
// asks for trust and trust.accept pins the key; key, agent, password and
// keyboard-interactive identities authenticate; a regenerated host key is
// refused; jump hosts and ProxyCommand routes connect and leave no child
// behind; a wrong password leaves nothing pending; the 5-second sweep drops
// the connection of a server that died; a challenge still open does not
// hold up the stop.
#include <unistd.h>

#include <climits>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tarno/testing/eventually.hpp"
#include "tarno/testing/proc.hpp"
#include "tarno/testing/sshd.hpp"
#include "daemon_calls.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::KeyPair;
using tarno::testing::LocalUser;
using tarno::testing::Millis;
using tarno::testing::SshAgent;
using tarno::testing::Sshd;
namespace fs = std::filesystem;

// A connect with its handshake and authentication, PAM's delay after a
// wrong password included.
constexpr Millis kConnectCall{30000};

constexpr std::string_view kAuthenticationFailed =
    "Authentication failed. Check the identity or enter a password / key passphrase.";

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  std::string command;
};

std::vector<ProcessInfo> processes() {
  std::vector<ProcessInfo> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessInfo info;
    info.pid = static_cast<pid_t>(std::stoi(name));
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool seen = false;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0 && line.size() > 7) {
        info.state = line[line.find_first_not_of(" \t", 6)];
        seen = true;
      }
      if (line.rfind("PPid:", 0) == 0) info.parent = static_cast<pid_t>(std::stoi(line.substr(5)));
    }
    if (!seen) continue;
    info.command = tarno::testing::proc_text(entry.path() / "cmdline");
    std::replace(info.command.begin(), info.command.end(), '\0', ' ');
    out.push_back(std::move(info));
  }
  return out;
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class SshTarnod : public TarnodTest {
 protected:
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
  }

  ~SshTarnod() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }

  // An sshd with `config` lines that accepts the test's client key; the
  // reason when it cannot start.
  std::expected<std::unique_ptr<Sshd>, std::string> server(std::vector<std::string> config = {}) {
    auto sshd = Sshd::start(std::move(config));
    if (!sshd) return sshd;
    if (!key) {
      auto made = tarno::testing::make_key(dir / "id_ed25519");
      if (!made) return std::unexpected(made.error());
      key = std::move(*made);
    }
    (*sshd)->authorize(*key);
    return sshd;
  }

  // tarnod, with the ssh-agent socket when one is given.
  bool start_daemon(const std::optional<fs::path>& agent = std::nullopt) {
    auto opts = options();
    if (agent) opts.env.emplace_back("SSH_AUTH_SOCK", agent->string());
    auto started = Daemon::start(opts);
    EXPECT_TRUE(started) << started.error();
    if (!started) return false;
    daemon.emplace(std::move(*started));
    return true;
  }

  json answer(std::string_view method, const json& params, Millis timeout = kConnectCall) {
    return testing::answer(*daemon, method, params, timeout);
  }
  json result(std::string_view method, const json& params = json::object(), Millis timeout = kConnectCall) {
    return testing::result(*daemon, method, params, timeout);
  }
  json error(std::string_view method, const json& params, Millis timeout = kConnectCall) {
    const json got = answer(method, params, timeout);
    EXPECT_TRUE(got.contains("error")) << method << ": " << got.dump();
    return got.value("error", json());
  }

  // The saved key identity of the test's client key.
  std::string save_key_identity() {
    const json saved = result("identities.save", {{"identity", {{"id", ""}, {"name", "deploy"}, {"kind", "key"}}},
                                                  {"private_key", key->private_text}});
    EXPECT_EQ(saved.value("fingerprint", ""), key->fingerprint) << saved.dump();
    return saved.value("id", "");
  }
  std::string save_password_identity(const std::string& password) {
    const json saved = result(
        "identities.save", {{"identity", {{"id", ""}, {"name", "ops"}, {"kind", "password"}}}, {"secret", password}});
    return saved.value("id", "");
  }

  // hosts.save of a host on `sshd`; the saved record.
  json save_host(const Sshd& sshd, json fields) {
    json host = {{"id", ""},           {"name", "target"}, {"address", "127.0.0.1"}, {"port", sshd.port()},
                 {"username", "root"}, {"auth", "key"}};
    host.update(fields);
    json saved = result("hosts.save", {{"host", host}});
    EXPECT_EQ(saved.value("id", "").size(), 36u) << saved.dump();
    return saved;
  }

  json test_host(const json& host, std::optional<std::string> password = std::nullopt) {
    json params = {{"host", host}};
    if (password) params["password"] = *password;
    return answer("hosts.test", params);
  }

  // Accepts the pending decision that `refusal` (host_key_unknown or
  // host_key_changed) carries.
  void accept(const json& refusal) {
    const json& data = refusal.value("data", json::object());
    const json accepted = result(
        "trust.accept", {{"trust_id", data.value("trust_id", "")}, {"fingerprint", data.value("fingerprint", "")}});
    EXPECT_EQ(accepted.value("trusted", false), true) << accepted.dump();
  }

  // The host's first test, which must ask for the unknown key of `sshd`,
  // then its acceptance.
  void trust_first(const json& host, const Sshd& sshd) {
    const json first = test_host(host);
    const json refusal = first.value("error", json::object());
    ASSERT_EQ(refusal.value("code", ""), "host_key_unknown") << first.dump();
    EXPECT_EQ(refusal["data"].value("fingerprint", ""), sshd.host_key_fingerprint());
    accept(refusal);
  }

  static void expect_connected(const json& answer, const json& host) {
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const json& r = answer["result"];
    EXPECT_EQ(r.value("connected", false), true) << r.dump();
    EXPECT_EQ(r.value("authenticated", false), true) << r.dump();
    EXPECT_EQ(r.value("host_id", ""), host.value("id", ""));
  }

  // The `connections` version of the change events and the position to
  // wait from.
  std::pair<std::uint64_t, json> connection_events() {
    const json now = result("events.wait", json::object(), 5s);
    return {now["resources"].value("connections", std::uint64_t{0}),
            {{"instance_id", now.value("instance_id", "")}, {"revision", now.value("revision", 0)}}};
  }

  std::optional<KeyPair> key;
  std::optional<Daemon> daemon;
};

#define SKIP_WITHOUT(x) \
  if (!(x)) GTEST_SKIP() << (x).error()

TEST_F(SshTarnod, FirstTestAsksForTrustThenKeyAndAgentAuthenticate) {
  auto sshd = server();
  SKIP_WITHOUT(sshd);
  auto agent = SshAgent::start(dir.path());
  SKIP_WITHOUT(agent);
  ASSERT_TRUE((*agent)->add(*key));
  ASSERT_TRUE(start_daemon((*agent)->socket()));

  const std::string identity = save_key_identity();
  const json host = save_host(**sshd, {{"identity_id", identity}});
  const std::string where = "127.0.0.1:" + std::to_string((*sshd)->port());

  const json first = test_host(host);
  const json refusal = first.value("error", json::object());
  ASSERT_EQ(refusal.value("code", ""), "host_key_unknown") << first.dump();
  EXPECT_EQ(refusal.value("message", ""), "The host key of " + where + " is not trusted yet. Compare its fingerprint " +
                                              (*sshd)->host_key_fingerprint() +
                                              " with the server's before trusting it.");
  const json& data = refusal["data"];
  EXPECT_EQ(data.value("trust_id", "").size(), 36u) << data.dump();
  EXPECT_EQ(data.value("fingerprint", ""), (*sshd)->host_key_fingerprint());
  EXPECT_EQ(data.value("host_id", ""), host["id"]);
  // Nothing is pinned before the user accepts.
  EXPECT_EQ(result("trust.list")["entries"], json::array());

  // Only the key the server showed is pinned, and only once.
  const json wrong = error("trust.accept", {{"trust_id", data["trust_id"]}, {"fingerprint", key->fingerprint}});
  EXPECT_EQ(wrong.value("code", ""), "trust_stale");
  const json accepted = result("trust.accept", {{"trust_id", data["trust_id"]}, {"fingerprint", data["fingerprint"]}});
  EXPECT_EQ(accepted.value("trusted", false), true);
  EXPECT_EQ(accepted.value("id", ""), data.value("scope_id", "-"));
  EXPECT_EQ(
      error("trust.accept", {{"trust_id", data["trust_id"]}, {"fingerprint", data["fingerprint"]}}).value("code", ""),
      "trust_stale");

  const json with_key = test_host(host);
  expect_connected(with_key, host);
  EXPECT_EQ(with_key["result"].value("fingerprint", ""), (*sshd)->host_key_fingerprint());

  const json listed = result("trust.list");
  ASSERT_EQ(listed["entries"].size(), 1u) << listed.dump();
  const json& pin = listed["entries"][0];
  EXPECT_EQ(pin["endpoint"], (json{{"address", "127.0.0.1"}, {"port", (*sshd)->port()}}));
  EXPECT_EQ(pin["hops"], json::array());
  EXPECT_EQ(pin["local_route"], false);
  EXPECT_EQ(pin["fingerprint"], (*sshd)->host_key_fingerprint());

  // Another saved host on the same endpoint shares the pin; the agent
  // holds the key.
  const json by_agent = save_host(**sshd, {{"name", "through agent"}, {"auth", "agent"}});
  expect_connected(test_host(by_agent), by_agent);
  EXPECT_EQ(count_of((*sshd)->log(), "Accepted publickey for root"), 2u);
}

TEST_F(SshTarnod, PasswordAndKeyboardInteractiveAndAWrongPasswordThatLeavesNothingPending) {
  auto sshd = server({"UsePAM yes", "KbdInteractiveAuthentication yes", "PasswordAuthentication yes"});
  SKIP_WITHOUT(sshd);
  auto user = LocalUser::create(dir.path());
  SKIP_WITHOUT(user);
  ASSERT_TRUE(start_daemon());
  const std::string name = (*user)->name();
  const std::string password = (*user)->password();

  const json saved_password =
      save_host(**sshd, {{"username", name}, {"auth", "password"}, {"identity_id", save_password_identity(password)}});
  trust_first(saved_password, **sshd);
  expect_connected(test_host(saved_password), saved_password);
  const json pins = result("trust.list");

  // A wrong password: refused with its own code and text, no challenge and
  // no trust decision left behind.
  const json typed = save_host(**sshd, {{"name", "typed"}, {"username", name}, {"auth", "password"}});
  const json wrong = test_host(typed, std::string("not the password"));
  ASSERT_TRUE(wrong.contains("error")) << wrong.dump();
  EXPECT_EQ(wrong["error"].value("code", ""), "authentication_required");
  EXPECT_EQ(wrong["error"].value("message", ""), kAuthenticationFailed);
  EXPECT_FALSE(wrong["error"].value("data", json::object()).contains("challenge_id")) << wrong.dump();
  EXPECT_FALSE(wrong["error"].value("data", json::object()).contains("trust_id")) << wrong.dump();
  expect_connected(test_host(typed, password), typed);

  // Keyboard-interactive: the prompt comes back as a challenge that
  // auth.respond answers.
  const json interactive =
      save_host(**sshd, {{"name", "interactive"}, {"username", name}, {"auth", "keyboard-interactive"}});
  const json asked = test_host(interactive);
  ASSERT_EQ(asked["error"].value("code", ""), "authentication_challenge") << asked.dump();
  const json& challenge = asked["error"]["data"];
  EXPECT_EQ(challenge.value("host_id", ""), interactive["id"]);
  ASSERT_EQ(challenge["prompts"].size(), 1u) << challenge.dump();
  EXPECT_EQ(challenge["prompts"][0].value("echo", true), false);
  EXPECT_NE(challenge["prompts"][0].value("prompt", "").find("assword"), std::string::npos);
  const std::string id = challenge.value("challenge_id", "");
  const json answered = answer("auth.respond", {{"challenge_id", id}, {"responses", {password}}});
  expect_connected(answered, interactive);
  // Used up.
  EXPECT_EQ(error("auth.respond", {{"challenge_id", id}, {"responses", {password}}}).value("code", ""),
            "authentication_required");

  // A wrong answer: the server asks again (PAM retries) or refuses; the
  // answered challenge is gone either way, and a new one is cancelled.
  const json again = test_host(interactive);
  ASSERT_EQ(again["error"].value("code", ""), "authentication_challenge") << again.dump();
  const std::string second = again["error"]["data"].value("challenge_id", "");
  const json refused = error("auth.respond", {{"challenge_id", second}, {"responses", {"wrong"}}});
  const std::string code = refused.value("code", "");
  EXPECT_TRUE(code == "authentication_challenge" || code == "authentication_required") << refused.dump();
  if (code == "authentication_challenge") {
    const std::string third = refused["data"].value("challenge_id", "");
    EXPECT_EQ(result("auth.cancel", {{"challenge_id", third}}), json(true));
    EXPECT_EQ(error("auth.respond", {{"challenge_id", third}, {"responses", {password}}}).value("code", ""),
              "authentication_required");
  }
  const json stale = error("auth.respond", {{"challenge_id", second}, {"responses", {password}}});
  EXPECT_EQ(stale.value("code", ""), "authentication_required");
  EXPECT_EQ(stale.value("message", ""), "The sign-in prompt expired or was already answered. Connect again.");
  EXPECT_EQ(result("auth.cancel", {{"challenge_id", second}}), json(true));
  EXPECT_EQ(result("trust.list"), pins);

  // A challenge still open at the stop holds a live session; the stop ends
  // it rather than waiting it out.
  const json open = test_host(interactive);
  ASSERT_EQ(open["error"].value("code", ""), "authentication_challenge") << open.dump();
  EXPECT_EQ(daemon->stop(3000ms), 0) << daemon->stderr_text();
  daemon.reset();
}

TEST_F(SshTarnod, ARegeneratedHostKeyIsRefusedAndNothingConnects) {
  auto sshd = server();
  SKIP_WITHOUT(sshd);
  ASSERT_TRUE(start_daemon());
  const json host = save_host(**sshd, {{"identity_id", save_key_identity()}});
  trust_first(host, **sshd);
  expect_connected(test_host(host), host);
  const std::string pinned = (*sshd)->host_key_fingerprint();
  const json pins = result("trust.list");

  ASSERT_TRUE((*sshd)->restart(true));
  ASSERT_NE((*sshd)->host_key_fingerprint(), pinned);
  const std::size_t logins = count_of((*sshd)->log(), "Accepted publickey");
  const json changed = test_host(host);
  const json refusal = changed.value("error", json::object());
  ASSERT_EQ(refusal.value("code", ""), "host_key_changed") << changed.dump();
  EXPECT_EQ(refusal.value("message", ""),
            "The host key of 127.0.0.1:" + std::to_string((*sshd)->port()) + " changed to " +
                (*sshd)->host_key_fingerprint() +
                ". The connection was not made. Trust the new key only after confirming the change with the "
                "server's administrator.");
  EXPECT_EQ(refusal["data"].value("fingerprint", ""), (*sshd)->host_key_fingerprint());
  EXPECT_EQ(refusal["data"].value("expected_fingerprint", ""), pinned);
  EXPECT_EQ(count_of((*sshd)->log(), "Accepted publickey"), logins) << "a client authenticated to the changed key";
  EXPECT_EQ(result("trust.list"), pins);

  // Accepted explicitly, the new key replaces the old pin.
  accept(refusal);
  expect_connected(test_host(host), host);
  const json repinned = result("trust.list");
  ASSERT_EQ(repinned["entries"].size(), 1u);
  EXPECT_EQ(repinned["entries"][0]["fingerprint"], (*sshd)->host_key_fingerprint());
}

TEST_F(SshTarnod, JumpHostAndProxyCommandRoutesLeaveNoChildBehind) {
  auto jump_server = server();
  SKIP_WITHOUT(jump_server);
  auto target_server = server();
  SKIP_WITHOUT(target_server);
  ASSERT_TRUE(start_daemon());
  const std::string identity = save_key_identity();

  // Through the jump host: the jump's own key first, then the target's,
  // whose pin names the jump in front of it.
  const json jump = save_host(**jump_server, {{"name", "jump"}, {"identity_id", identity}});
  const json behind =
      save_host(**target_server, {{"name", "behind"}, {"identity_id", identity}, {"jumps", {jump["id"]}}});
  trust_first(behind, **jump_server);
  trust_first(behind, **target_server);
  expect_connected(test_host(behind), behind);
  // The jump host let tarnod in for the target's first test too.
  EXPECT_EQ(count_of((*jump_server)->log(), "Accepted publickey"), 2u);
  EXPECT_EQ(count_of((*target_server)->log(), "Accepted publickey"), 1u);
  // The direct-tcpip channel the jump host opened to the target.
  EXPECT_NE((*jump_server)->log().find("127.0.0.1 port " + std::to_string((*target_server)->port())),
            std::string::npos);

  // Through ProxyCommand: a route of this machine, pinned on its own.
  const json proxied = save_host(
      **target_server, {{"name", "proxied"}, {"identity_id", identity}, {"options", {{"proxy_command", "nc %h %p"}}}});
  trust_first(proxied, **target_server);
  expect_connected(test_host(proxied), proxied);

  const json listed = result("trust.list");
  ASSERT_EQ(listed["entries"].size(), 3u) << listed.dump();
  const json jump_endpoint = {{"address", "127.0.0.1"}, {"port", (*jump_server)->port()}};
  const json target_endpoint = {{"address", "127.0.0.1"}, {"port", (*target_server)->port()}};
  std::vector<std::pair<json, json>> scopes;
  for (const auto& e : listed["entries"]) scopes.emplace_back(e["endpoint"], json{e["hops"], e["local_route"]});
  std::sort(scopes.begin(), scopes.end());
  std::vector<std::pair<json, json>> expected = {
      {jump_endpoint, json{json::array(), false}},
      {target_endpoint, json{json::array({jump_endpoint}), false}},
      {target_endpoint, json{json::array(), true}},
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(scopes, expected);

  // hosts.test keeps no connection: the ProxyCommand children are gone,
  // reaped rather than left as zombies of tarnod.
  const std::string nc = "nc 127.0.0.1 " + std::to_string((*target_server)->port());
  std::vector<ProcessInfo> left;
  tarno::testing::eventually([&] {
    left.clear();
    for (auto& p : processes())
      if (p.parent == daemon->pid() || (p.state != 'Z' && p.command.find(nc) != std::string::npos)) left.push_back(p);
    return left.empty();
  });
  for (const auto& p : left) ADD_FAILURE() << "left behind: " << p.pid << " " << p.state << " " << p.command;
}

TEST_F(SshTarnod, TheSweepDropsTheConnectionOfAServerThatDied) {
  auto sshd = server({"UsePAM yes", "KbdInteractiveAuthentication yes"});
  SKIP_WITHOUT(sshd);
  auto user = LocalUser::create(dir.path());
  SKIP_WITHOUT(user);
  ASSERT_TRUE(start_daemon());
  const json host = save_host(**sshd, {{"username", (*user)->name()}, {"auth", "keyboard-interactive"}});
  trust_first(host, **sshd);
  // An answered challenge leaves its connection in the pool.
  const json asked = test_host(host);
  ASSERT_EQ(asked["error"].value("code", ""), "authentication_challenge") << asked.dump();
  expect_connected(answer("auth.respond", {{"challenge_id", asked["error"]["data"]["challenge_id"]},
                                           {"responses", {(*user)->password()}}}),
                   host);
  auto [pooled, from] = connection_events();

  // sshd forks the session's child as it lets the client in: stopped
  // first (the kill stops each process it finds again until none is new),
  // no process of the server can start another before the kill.
  (*sshd)->freeze(true);
  (*sshd)->kill(true);
  // The pass runs every 5 seconds; the dropped connection is a change of
  // the connections resource.
  const auto until = std::chrono::steady_clock::now() + tarno::testing::scaled(20s);
  std::uint64_t now = pooled;
  while (now == pooled && std::chrono::steady_clock::now() < until) {
    const json waited = result("events.wait", from, 25s);
    now = waited["resources"].value("connections", std::uint64_t{0});
    from["revision"] = waited.value("revision", 0);
  }
  EXPECT_GT(now, pooled) << "the sweep did not drop the dead connection";
}

}  // namespace
}  // namespace tarno::daemon::testing
