// The real tarnod with synced rows planted in its store while it is
// stopped, and the vault key remembered in its keychain directory: an
// identity whose secret is only a sealed row logs in to a loopback sshd and
// stops doing so once the key is gone; a host in a sync conflict, or whose
// group is held back, is refused; a vault of a format this build does not
// read keeps every row and keychain item over a restart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sqlite3.h>

#include "daemon_calls.hpp"
#include "tarno/core/cloud/envelope.hpp"
#include "tarno/core/cloud/item.hpp"
#include "tarno/core/cloud/vault.hpp"
#include "tarno/platform/secret_store.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarnod_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace cloud = tarno::core::cloud;
using nlohmann::json;
using tarno::testing::Sshd;

constexpr const char* kAccount = "2f1e3d4c-5b6a-4789-8a7b-6c5d4e3f2a1b";
constexpr const char* kIdentity = "0c5b7d4e-2f41-4a7b-9c11-6e1f2d3a4b5c";

std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string replica_json(const json& extra) {
  json replica = {{"url", "http://127.0.0.1:9/"},
                  {"oauth", nullptr},
                  {"account", kAccount},
                  {"generation", "6f9619ff-8b86-4d01-b42d-00c04fc964ff"},
                  {"epoch", "1b4e28ba-2fa1-4d2d-883f-0016d3cca427"},
                  {"cursor", 3},
                  {"vault", {{"nonce", "n"}, {"ciphertext", "c"}}},
                  {"vault_version", 0},
                  {"paused", false},
                  {"base", json::object()},
                  {"conflicts", json::object()},
                  {"pending", json::array()}};
  replica.update(extra);
  return replica.dump();
}

class SyncSecretsTarnod : public tarno::daemon::testing::TarnodTest {
 protected:
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    key.bytes.fill(0x5a);
  }

  // SQL on the daemon's store, on a connection of the test's own (the
  // sshd fixture's child handling leaves no room for system()).
  void sql(const std::string& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data() / "tarno.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message << ": " << statements;
  }
  std::string query(const std::string& statement) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((data() / "tarno.sqlite").c_str(), &db), SQLITE_OK);
    std::string out;
    sqlite3_exec(
        db, statement.c_str(),
        [](void* context, int n, char** values, char**) {
          auto* text = static_cast<std::string*>(context);
          for (int i = 0; i < n; ++i) *text += std::string(values[i] ? values[i] : "NULL") + "|";
          *text += "\n";
          return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
  }
  void put(std::string_view kind, std::string_view id, std::string_view data) {
    sql("INSERT OR REPLACE INTO metadata(kind,id,data) VALUES(" + quoted(kind) + "," + quoted(id) + "," + quoted(data) +
        ");");
  }
  tarno::platform::FileSecretStore keychain() {
    return tarno::platform::FileSecretStore(dir / ".local" / "share" / "tarno" / "keychain" / "app.tarno.credentials");
  }

  // The identity of `private_text` with its secret only sealed in the store.
  void plant_sealed_identity(const std::string& private_text, const json& replica_extra = json::object()) {
    put("identities", kIdentity,
        json{{"id", kIdentity}, {"name", "synced"}, {"kind", "key"}, {"fingerprint", nullptr}}.dump());
    const auto id = cloud::item_id("identities", kIdentity);
    const json secret = {{"private_key", private_text}, {"passphrase", nullptr}};
    auto sealed = cloud::Envelope::seal_with_aad(key, tarno::ByteView(id.bytes.data(), id.bytes.size()), secret.dump());
    ASSERT_TRUE(sealed);
    put("sync_secrets", kIdentity, json{{"nonce", sealed->nonce}, {"ciphertext", sealed->ciphertext}}.dump());
    put("sync_state", "replica", replica_json(replica_extra));
    ASSERT_TRUE(keychain().put(std::string("sync-key:") + kAccount, cloud::encode_vault_key(key)));
  }

  json answer(tarno::testing::Daemon& d, std::string_view method, const json& params) {
    return tarno::daemon::testing::answer(d, method, params, 30s);
  }
  json result(tarno::testing::Daemon& d, std::string_view method, const json& params) {
    return tarno::daemon::testing::result(d, method, params, 30s);
  }

  cloud::Key key;
};

TEST_F(SyncSecretsTarnod, SealedIdentityLogsInThenConflictsRefuse) {
  auto sshd = Sshd::start(std::vector<std::string>{});
  if (!sshd) GTEST_SKIP() << sshd.error();
  auto client = tarno::testing::make_key(dir / "id_ed25519");
  ASSERT_TRUE(client) << client.error();
  (*sshd)->authorize(*client);

  {
    auto first = start();
    ASSERT_TRUE(first);
    // The store exists once a method has used it.
    EXPECT_TRUE(result(*first, "trust.list", json::object()).contains("entries"));
    EXPECT_EQ(first->stop(), 0) << first->stderr_text();
  }
  plant_sealed_identity(client->private_text);
  auto daemon = start();
  ASSERT_TRUE(daemon);
  // The identity is there; its secret lives nowhere in the keychain.
  EXPECT_FALSE(keychain().get(kIdentity));
  const json host = result(*daemon, "hosts.save",
                           json{{"host",
                                 {{"id", ""},
                                  {"name", "synced target"},
                                  {"address", "127.0.0.1"},
                                  {"port", (*sshd)->port()},
                                  {"username", "root"},
                                  {"auth", "key"},
                                  {"group", "ops"},
                                  {"identity_id", kIdentity}}}});
  ASSERT_EQ(host.value("id", "").size(), 36u) << host.dump();
  const json first = answer(*daemon, "hosts.test", {{"host", host}});
  ASSERT_EQ(first["error"].value("code", ""), "host_key_unknown") << first.dump();
  const json& data = first["error"]["data"];
  ASSERT_TRUE(result(*daemon, "trust.accept",
                     {{"trust_id", data.value("trust_id", "")}, {"fingerprint", data.value("fingerprint", "")}})
                  .value("trusted", false));
  const json connected = answer(*daemon, "hosts.test", {{"host", host}});
  ASSERT_TRUE(connected.contains("result")) << connected.dump();
  EXPECT_EQ(connected["result"].value("authenticated", false), true) << connected.dump();
  EXPECT_NE((*sshd)->log().find("Accepted publickey for root"), std::string::npos);

  // A conflict of the host, then a held-back group, refuse the connect.
  const std::string host_item = cloud::item_id("hosts", host.value("id", "")).text();
  put("sync_state", "replica",
      replica_json(
          {{"conflicts", {{host_item, {{"remote", {{"id", host_item}, {"version", 4}, {"value", nullptr}}}}}}}}));
  const json refused = answer(*daemon, "hosts.test", {{"host", host}});
  EXPECT_EQ(refused.value("error", json::object()).value("code", ""), "sync_conflict") << refused.dump();
  EXPECT_EQ(refused.value("error", json::object()).value("message", ""),
            "Resolve the sync conflict of this host before connecting.");
  const std::string group_item = cloud::item_id("groups", "ops").text();
  put("sync_state", "replica", replica_json({{"quarantined", {{group_item, 2}}}}));
  const json grouped = answer(*daemon, "terminal.open", {{"target", host.value("id", "")}});
  EXPECT_EQ(grouped.value("error", json::object()).value("code", ""), "sync_conflict") << grouped.dump();
  EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();

  // Without the remembered key the sealed secret cannot be opened.
  put("sync_state", "replica", replica_json(json::object()));
  ASSERT_TRUE(keychain().remove(std::string("sync-key:") + kAccount));
  auto again = start();
  ASSERT_TRUE(again);
  const json locked = answer(*again, "hosts.test", {{"host", host}});
  ASSERT_TRUE(locked.contains("error")) << locked.dump();
  // The keychain's not-found for the vault key surfaces as the identity's
  // unavailable secret.
  EXPECT_EQ(locked["error"].value("code", ""), "authentication_required") << locked.dump();
  EXPECT_EQ(locked["error"]["data"]["i18n"].value("key", ""), "core.identity.key_unavailable") << locked.dump();
  EXPECT_EQ(again->stop(), 0) << again->stderr_text();
}

TEST_F(SyncSecretsTarnod, UnsupportedVaultKeepsEveryRowOverARestart) {
  {
    auto first = start();
    ASSERT_TRUE(first);
    EXPECT_TRUE(result(*first, "trust.list", json::object()).contains("entries"));
    EXPECT_EQ(first->stop(), 0) << first->stderr_text();
  }
  // A vault with no format: this build does not read it.
  plant_sealed_identity("-----BEGIN OPENSSH PRIVATE KEY-----\nx\n-----END OPENSSH PRIVATE KEY-----\n",
                        {{"vault_version", 2}});
  ASSERT_TRUE(keychain().put(kIdentity, "kept"));
  const std::string before = query(
      "SELECT kind,id,data FROM metadata WHERE kind IN "
      "('identities','sync_secrets','sync_state') ORDER BY kind,id;");
  for (int round = 0; round < 2; ++round) {
    auto daemon = start();
    ASSERT_TRUE(daemon);
    EXPECT_TRUE(result(*daemon, "trust.list", json::object()).contains("entries"));
    EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
  }
  EXPECT_EQ(query("SELECT kind,id,data FROM metadata WHERE kind IN "
                  "('identities','sync_secrets','sync_state') ORDER BY kind,id;"),
            before);
  EXPECT_TRUE(keychain().get(kIdentity));
  EXPECT_TRUE(keychain().get(std::string("sync-key:") + kAccount));
}

}  // namespace
