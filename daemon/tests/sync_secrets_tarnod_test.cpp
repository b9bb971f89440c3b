// The real tarnod with synced rows planted in its store while it is
// stopped, and the vault key remembered in its keychain directory: an
// identity whose secret is only a sealed row logs in to a loopback sshd and
// stops doing so once the key is gone; a host in a sync conflict, or whose
// group is held back, is refused; a vault of a format this build does not
// read keeps every row and keychain item over a restart.
#include <gtest/gtest.h>

#include "sync_secrets_fixture.hpp"
#include "tarno/testing/sshd.hpp"

namespace {

using namespace tarno::daemon::testing::sync_secrets;
using tarno::testing::Sshd;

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
