// Database and Redis profiles whose passwords came from the cloud, kept
// sealed in the store, connect through the real tarnod; the identity
// commands replace or drop a synced identity's sealed secret. (Apart from
// the sshd tests: once the kernel's reaper runs in a process, the server
// fixtures' system() calls lose their children's status.)
#include <gtest/gtest.h>

#include "sync_secrets_fixture.hpp"
#include "tarno/testing/postgres.hpp"
#include "tarno/testing/redis_server.hpp"
#include "tarno/testing/sshd.hpp"

namespace {

using namespace tarno::daemon::testing::sync_secrets;

TEST_F(SyncSecretsTarnod, CachedProfileSecretsConnectAndIdentityCommandsReplaceSealedSecrets) {
  constexpr const char* kPassword = "cl0ud-pass";
  auto pg = tarno::testing::Postgres::start(kPassword);
  if (!pg) GTEST_SKIP() << pg.error();
  auto redis = tarno::testing::RedisServer::start({.config = {std::string("requirepass ") + kPassword}});
  if (!redis) GTEST_SKIP() << redis.error();
  json database, cache;
  {
    auto first = start();
    ASSERT_TRUE(first);
    database = result(*first, "database.profile.save",
                      {{"profile",
                        {{"name", "Billing"},
                         {"engine", "postgresql"},
                         {"address", "127.0.0.1"},
                         {"port", (*pg)->port()},
                         {"username", "postgres"},
                         {"database", "postgres"}}},
                       {"password", kPassword}});
    cache = result(
        *first, "redis.profile.save",
        {{"profile",
          {{"id", ""}, {"name", "cache"}, {"address", "127.0.0.1"}, {"port", (*redis)->port()}, {"auth", "password"}}},
         {"password", kPassword}});
    EXPECT_EQ(first->stop(), 0) << first->stderr_text();
  }
  ASSERT_TRUE(database.value("credential_id", "").starts_with("database:")) << database.dump();
  ASSERT_TRUE(cache.value("credential_id", "").starts_with("redis:")) << cache.dump();
  seal_profile_secret("database_profiles", database);
  seal_profile_secret("redis_profiles", cache);
  plant_sealed_identity("-----BEGIN OPENSSH PRIVATE KEY-----\nx\n-----END OPENSSH PRIVATE KEY-----\n");

  auto daemon = start();
  ASSERT_TRUE(daemon);
  // Neither password is in the keychain: both come out of their sealed rows.
  const json opened = answer(*daemon, "database.open", {{"profile_id", database["id"]}});
  ASSERT_TRUE(opened.contains("result")) << opened.dump();
  EXPECT_TRUE(result(*daemon, "database.close", {{"id", opened["result"]["id"]}}).is_boolean());
  const json session = answer(*daemon, "redis.open", {{"profile_id", cache["id"]}});
  ASSERT_TRUE(session.contains("result")) << session.dump();
  EXPECT_TRUE(result(*daemon, "redis.close", {{"id", session["result"]["id"]}}).is_boolean());

  // A new key for the synced identity lands in the keychain and ends the
  // sealed copy in the same step; deleting it leaves nothing behind.
  auto client = tarno::testing::make_key(dir / "id_new");
  ASSERT_TRUE(client) << client.error();
  ASSERT_EQ(query("SELECT count(*) FROM metadata WHERE kind='sync_secrets';"), "1|\n");
  const json saved = result(
      *daemon, "identities.save",
      {{"identity", {{"id", kIdentity}, {"name", "synced"}, {"kind", "key"}}}, {"private_key", client->private_text}});
  EXPECT_EQ(saved.value("id", ""), kIdentity) << saved.dump();
  EXPECT_EQ(query("SELECT count(*) FROM metadata WHERE kind='sync_secrets';"), "0|\n");
  EXPECT_TRUE(keychain().get(kIdentity));
  EXPECT_EQ(result(*daemon, "identities.pending", json::object()), json::array());
  (void)result(*daemon, "identities.delete", {{"id", kIdentity}});
  EXPECT_EQ(query("SELECT count(*) FROM metadata WHERE kind IN ('identities','sync_secrets');"), "0|\n");
  EXPECT_FALSE(keychain().get(kIdentity));
  EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
}

}  // namespace
