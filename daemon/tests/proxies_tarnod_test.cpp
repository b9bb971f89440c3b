// Saved proxies through the real tarnod, with proxies started on loopback:
// OpenSSH's own `ssh -D`, danted (username and password against a
// throwaway account), tinyproxy (Basic auth) and a byte-script proxy. Each
// one is tested with proxies.test, carries hosts.test (which pins the
// server's key for that route on its own) and an SSH terminal.
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>

#include "ssh_terminal_fixture.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/postgres.hpp"
#include "tarno/testing/proxies.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using tarno::testing::LocalUser;
using tarno::testing::Proxy;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file of a keychain item in the credential store of the test's home.
fs::path keychain_item(const fs::path& home, const std::string& account) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(account.data(), account.size(), digest, &length, EVP_sha256(), nullptr);
  std::string name;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) name += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return home / ".local" / "share" / "tarno" / "keychain" / "app.tarno.credentials" / name;
}

// The accounts journalled for removal, read beside the running daemon.
std::vector<std::string> journalled(const fs::path& database) {
  std::vector<std::string> accounts;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id FROM metadata WHERE kind='proxy_secret_cleanup' ORDER BY id", -1, &statement,
                           nullptr) == SQLITE_OK)
      while (sqlite3_step(statement) == SQLITE_ROW)
        accounts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return accounts;
}

// "ok", or the error's code and message key.
std::string outcome(const json& answer) {
  if (answer.contains("result")) return "ok";
  const json& error = answer.value("error", json::object());
  const json& data = error.value("data", json::object());
  const std::string key = data.is_object() && data.contains("i18n") ? data["i18n"].value("key", "") : "";
  return error.value("code", "") + " " + key;
}

class ProxyRoutes : public SshTerminalTest {
 protected:
  // The saved profile; `secret` goes to the keychain.
  json save_proxy(const std::string& kind, std::uint16_t port, const std::string& username = "",
                  const std::string& secret = "") {
    json params = {{"proxy",
                    {{"id", ""},
                     {"name", kind + " proxy"},
                     {"kind", kind},
                     {"address", "127.0.0.1"},
                     {"port", port},
                     {"username", username}}}};
    if (!secret.empty()) params["secret"] = secret;
    return result("proxies.save", params);
  }
  json test_proxy(const json& proxy, std::uint16_t port, json extra = json::object()) {
    extra["proxy"] = proxy;
    extra["target_address"] = "127.0.0.1";
    extra["target_port"] = port;
    return answer("proxies.test", extra, std::chrono::seconds(40));
  }

  // proxies.test reaches the server, a host through the proxy needs its
  // own trust decision, then hosts.test and a terminal go through it.
  void check_route(const json& proxy) {
    const json tested = test_proxy(proxy, sshd->port());
    ASSERT_EQ(outcome(tested), "ok") << tested.dump();
    EXPECT_EQ(tested["result"]["connected"], true);
    EXPECT_TRUE(tested["result"]["elapsed_ms"].is_number_unsigned()) << tested.dump();
    EXPECT_EQ(tested["result"]["target_address"], "127.0.0.1");
    EXPECT_EQ(tested["result"]["target_port"], sshd->port());

    // The direct host's trust does not carry over to the proxied route.
    const json host = save_trusted_host(*daemon, sshd->port(), *key, "through " + proxy["name"].get<std::string>(),
                                        {{"proxy_id", proxy["id"]}});
    const json again = answer("hosts.test", {{"host", host}});
    ASSERT_EQ(outcome(again), "ok") << again.dump();

    const std::string id = open_terminal(*daemon, {{"target", host["id"]}}, kConnectCall).value("id", "");
    ASSERT_FALSE(id.empty());
    auto stream = attach(id);
    ASSERT_TRUE(stream);
    type(id, "echo PRO\"\"XIED-$((6*7))\n");
    EXPECT_TRUE(stream->until_text("PROXIED-42")) << stream->output;
    EXPECT_EQ(result("terminal.close", {{"id", id}}), true);
  }
};

TEST_F(ProxyRoutes, ThroughOpenSshDynamicForwarding) {
  if (!start({})) GTEST_SKIP() << reason;
  auto socks = tarno::testing::start_ssh_socks(sshd->port(), key->private_path);
  ASSERT_TRUE(socks) << socks.error();
  const json proxy = save_proxy("socks5", (*socks)->port());
  EXPECT_EQ(proxy["credential_id"], nullptr);
  check_route(proxy);
  // OpenSSH closes the client's connection when the target refuses.
  EXPECT_EQ(outcome(test_proxy(proxy, tarno::testing::free_loopback_port())), "proxy_failed core.proxy.io_failed");
}

TEST_F(ProxyRoutes, ThroughDantedWithAUsernameAndPassword) {
  if (::geteuid() != 0) GTEST_SKIP() << "the throwaway account danted checks needs root to create";
  if (!start({})) GTEST_SKIP() << reason;
  auto account = LocalUser::create(dir / "nohome");
  ASSERT_TRUE(account) << account.error();
  auto socks = tarno::testing::start_danted(dir.path());
  ASSERT_TRUE(socks) << socks.error();
  const std::string password = (*account)->password();
  const json proxy = save_proxy("socks5", (*socks)->port(), (*account)->name(), password);
  ASSERT_TRUE(proxy["credential_id"].is_string()) << proxy.dump();
  check_route(proxy);

  EXPECT_EQ(outcome(test_proxy(proxy, sshd->port(), {{"secret", "wrong-password"}})),
            "proxy_failed core.proxy.auth_failed");
  EXPECT_EQ(outcome(test_proxy(proxy, tarno::testing::free_loopback_port())), "proxy_failed core.proxy.refused");
  // The password lives in the keychain only.
  EXPECT_EQ(daemon->stop(), 0);
  for (const char* file : {"tarno.sqlite", "tarno.sqlite-wal"})
    EXPECT_EQ(read_all(data() / file).find(password), std::string::npos) << file;
  daemon.reset();
}

TEST_F(ProxyRoutes, ThroughTinyproxyWithBasicAuth) {
  if (!start({})) GTEST_SKIP() << reason;
  auto http = tarno::testing::start_tinyproxy(dir.path(), "tarno", "Basic-Pw-7", sshd->port());
  ASSERT_TRUE(http) << http.error();
  const json proxy = save_proxy("http", (*http)->port(), "tarno", "Basic-Pw-7");
  check_route(proxy);
  // tinyproxy answers a wrong password with 401, not 407: a refusal.
  EXPECT_EQ(outcome(test_proxy(proxy, sshd->port(), {{"secret", "wrong"}})), "proxy_failed core.proxy.refused");
  // Only the server's port may be reached through it.
  EXPECT_EQ(outcome(test_proxy(proxy, tarno::testing::free_loopback_port())), "proxy_failed core.proxy.refused");
}

TEST_F(ProxyRoutes, TheServersFirstBytesInTheProxysReplyStayForTheHandshake) {
  if (!start({})) GTEST_SKIP() << reason;
  auto relay = tarno::testing::start_scripted_proxy(dir.path(), "http-relay");
  ASSERT_TRUE(relay) << relay.error();
  check_route(save_proxy("http", (*relay)->port()));
}

TEST_F(ProxyRoutes, AKeychainItemThatCannotBeDeletedStaysJournalledUntilTheNextSave) {
  if (!start({})) GTEST_SKIP() << reason;
  const json first = save_proxy("socks5", 1080, "u", "pw-first");
  const std::string old_account = first["credential_id"];
  const fs::path item = keychain_item(dir.path(), old_account);
  ASSERT_TRUE(fs::exists(item));
  // A directory in the item's place makes its deletion fail (root passes
  // every permission check, so permissions cannot).
  fs::remove(item);
  fs::create_directories(item / "held");

  json changed = first;
  const json second = result("proxies.save", {{"proxy", changed}, {"secret", "pw-second"}});
  ASSERT_TRUE(second["credential_id"].is_string());
  EXPECT_NE(second["credential_id"], old_account);
  EXPECT_EQ(journalled(data() / "tarno.sqlite"), std::vector<std::string>{old_account});
  // A listing leaves it; once the item can go, the next save of any proxy
  // removes the row.
  result("proxies.list", json::object());
  EXPECT_EQ(journalled(data() / "tarno.sqlite"), std::vector<std::string>{old_account});
  fs::remove_all(item);
  save_proxy("http", 3128);
  EXPECT_TRUE(journalled(data() / "tarno.sqlite").empty());
  EXPECT_TRUE(fs::exists(keychain_item(dir.path(), second["credential_id"])));
}

TEST_F(ProxyRoutes, TestsRefuseBadTargetsAndGiveUpOnASilentProxy) {
  if (!start({})) GTEST_SKIP() << reason;
  auto silent = tarno::testing::start_scripted_proxy(dir.path(), "silent");
  ASSERT_TRUE(silent) << silent.error();
  const json proxy = save_proxy("socks5", (*silent)->port());
  struct Case {
    const char* name;
    json params;
    const char* result;
  };
  const Case cases[] = {
      {"port 0", {{"target_address", "127.0.0.1"}, {"target_port", 0}}, "invalid_input core.proxy.invalid"},
      {"port 65536", {{"target_address", "127.0.0.1"}, {"target_port", 65536}}, "invalid_input core.proxy.invalid"},
      {"negative port", {{"target_address", "127.0.0.1"}, {"target_port", -22}}, "invalid_input core.proxy.invalid"},
      {"fractional port", {{"target_address", "127.0.0.1"}, {"target_port", 22.5}}, "invalid_input core.proxy.invalid"},
      {"port as text", {{"target_address", "127.0.0.1"}, {"target_port", "22"}}, "invalid_input core.proxy.invalid"},
      {"bracketed address", {{"target_address", "[::1]"}, {"target_port", 22}}, "invalid_input core.proxy.invalid"},
      {"address with a port", {{"target_address", "host:22"}, {"target_port", 22}}, "invalid_input core.proxy.invalid"},
      {"no address", {{"target_port", 22}}, "invalid_input core.missing.field.key.4f6f132a"},
  };
  for (const auto& c : cases) {
    json params = c.params;
    params["proxy"] = proxy;
    EXPECT_EQ(outcome(answer("proxies.test", params)), c.result) << c.name;
  }
  // None of them reached the proxy.
  EXPECT_FALSE(fs::exists(dir / "proxy.log"));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(test_proxy(proxy, sshd->port())), "proxy_timeout core.proxy.timeout");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(15));
  EXPECT_LT(waited, std::chrono::seconds(25));

  // The family's other names, once each, through the daemon.
  const json listed = result("proxies.list", json::object());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], proxy["id"]);
  EXPECT_EQ(result("proxies.delete", {{"id", proxy["id"]}}), (json{{"deleted", true}}));
}

}  // namespace
}  // namespace tarno::daemon::testing
