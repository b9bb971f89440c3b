// Saved Redis profiles and their keychain credentials through Core::call:
// when a save writes a new account, what the clean-up deletes, what a
// failing keychain leaves alone, and the journal's rules.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core_fixture.hpp"
#include "faulty_secret_store.hpp"
#include "tarno/core/service/redis.hpp"
#include "tarno/core/storage/store.hpp"

namespace tarno::testing {
namespace {

// The tests save, change and delete Redis profiles through the admin calls and then look at three
// places: the profile row, the keychain item its credential_id names, and the redis_secret_cleanup
// journal of accounts to be deleted. The keychain is a test double that can refuse writes or fail
// reads of chosen accounts. Together they hold the rule that a failed step leaves the old profile
// and its secret usable, while a successful one leaves no stale item behind.
class RedisProfiles : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    platform::set_secret_store_for_testing(keychain);
  }

  // Secrets travel in extra, beside the profile and not inside it; the saved profile comes back
  // with just the account name in credential_id. A failure is recorded and gives a null Json, so
  // the test runs on.
  Json save(Json profile, Json extra = Json::object()) {
    extra["profile"] = std::move(profile);
    auto saved = admin_call("redis.profile.save", extra);
    EXPECT_TRUE(saved) << saved.error().message;
    return saved ? *saved : Json();
  }
  std::string save_code(Json profile, Json extra = Json::object()) {
    extra["profile"] = std::move(profile);
    auto saved = admin_call("redis.profile.save", extra);
    return saved ? "ok" : saved.error().code;
  }
  // Gives nothing both for a null credential_id and for an account without an item, so either way
  // of having no secret reads the same in the checks.
  std::optional<std::string> secret(const Json& account) {
    if (!account.is_string()) return std::nullopt;
    auto got = keychain->items.get(account.get<std::string>());
    if (!got) return std::nullopt;
    return std::string(got->view());
  }
  bool journalled(const std::string& account) {
    return core->store().get_text("redis_secret_cleanup", account).value().has_value();
  }

  // Created anew for each test and shared with the platform layer, so faults set here take effect
  // in the calls that follow.
  std::shared_ptr<FaultyStore> keychain = std::make_shared<FaultyStore>();
  const Json base = {{"id", ""}, {"name", "cache"}, {"address", "127.0.0.1"}, {"auth", "password"}};
};

TEST_F(RedisProfiles, OnlyNewSecretsWriteANewAccountAndTheOldOneGoes) {
  const Json first = save(base, {{"password", "pw"}});
  const Json account = first["credential_id"];
  // The password and the client key share one item, with null for the one that is not set.
  EXPECT_EQ(secret(account), R"({"password":"pw","client_key_pem":null})");
  EXPECT_FALSE(journalled(account));

  // Saved again without secrets: the same account, nothing written.
  EXPECT_EQ(save(first)["credential_id"], account);
  // The same password again is a change: a new account, the old one deleted.
  const Json again = save(first, {{"password", "pw"}});
  // Sending a password counts as a change even when the text is equal; the save does not compare
  // it with the stored one. Leaving it out is the way to keep the account.
  EXPECT_NE(again["credential_id"], account);
  EXPECT_FALSE(secret(account));
  EXPECT_TRUE(secret(again["credential_id"]));

  // No authentication: no password, no username, and the item goes.
  Json none = again;
  none["auth"] = "none";
  none["username"] = "app";
  const Json cleared = save(none);
  EXPECT_TRUE(cleared["credential_id"].is_null());
  EXPECT_EQ(cleared["username"], "");
  EXPECT_FALSE(secret(again["credential_id"]));
}

TEST_F(RedisProfiles, TlsOffDropsItsPemsAndTheClientKey) {
  Json tls = base;
  tls["tls"] = true;
  tls["ca_pem"] = "ca";
  // The key is sent without a client_cert_pem in the profile, so there is nothing it could belong
  // to.
  const Json saved = save(tls, {{"password", "pw"}, {"client_key_pem", "key"}});
  // Without a client certificate the key is dropped; the CA stays.
  EXPECT_EQ(saved["ca_pem"], "ca");
  EXPECT_EQ(secret(saved["credential_id"]), R"({"password":"pw","client_key_pem":null})");
  Json off = saved;
  off["tls"] = false;
  // Another endpoint: the password must be given again.
  EXPECT_EQ(save_code(off), "credential_update_required");
  const Json plain = save(off, {{"password", "pw"}});
  EXPECT_TRUE(plain["ca_pem"].is_null());
  EXPECT_TRUE(plain["client_cert_pem"].is_null());
}

TEST_F(RedisProfiles, AKeychainThatCannotBeReadIsNoEmptyKeychain) {
  const Json saved = save(base, {{"password", "pw"}});
  const std::string account = saved["credential_id"];
  // Reading this account now fails with an error, which must not be taken for an account that has
  // no item.
  keychain->broken.insert(account);
  // Read as "no password", the save would store the profile without its
  // password and delete the item it could not read.
  Json renamed = saved;
  renamed["name"] = "renamed";
  EXPECT_EQ(save_code(renamed), "redis_credentials");
  keychain->broken.clear();
  EXPECT_TRUE(secret(account));
  auto stored = core->store().get<Json>("redis_profiles", saved["id"].get<std::string>()).value();
  // The old name shows that the save stopped before it wrote the profile row.
  EXPECT_EQ((*stored)["name"], "cache");
}

TEST_F(RedisProfiles, AFailedKeychainWriteLeavesTheProfileAsItWas) {
  const Json saved = save(base, {{"password", "pw"}});
  keychain->fail_puts = true;
  EXPECT_EQ(save_code(saved, {{"password", "new"}}), "redis_credentials");
  keychain->fail_puts = false;
  auto stored = core->store().get<Json>("redis_profiles", saved["id"].get<std::string>()).value();
  EXPECT_EQ((*stored)["credential_id"], saved["credential_id"]);
  EXPECT_EQ(secret(saved["credential_id"]), R"({"password":"pw","client_key_pem":null})");
  // The journal is empty as well: the account that could not be written leaves no clean-up entry
  // behind.
  EXPECT_EQ(core->store().list<Json>("redis_secret_cleanup").value(), std::vector<Json>{});
  // The keychain accepts writes again at this point, so the refusal comes from the length of the
  // password.
  EXPECT_EQ(save_code(base, {{"password", std::string(4097, 'p')}}), "redis_credentials");
}

TEST_F(RedisProfiles, TheCleanUpFollowsTheJournal) {
  namespace redis = core::service::redis;
  auto& store = core->store();
  const Json saved = save(base, {{"password", "pw"}});
  const std::string used = saved["credential_id"];
  ASSERT_TRUE(keychain->items.put("redis:orphan", "x"));
  ASSERT_TRUE(keychain->items.put("redis:stuck", "x"));
  ASSERT_TRUE(store.put<Json>("sync_profile_secrets", "redis:orphan", Json::object()));
  // This account is still named by a saved profile. The clean-up has to drop the entry but keep
  // the item, otherwise the profile would lose its password.
  ASSERT_TRUE(redis::mark_redis_cleanup(*core, used));
  ASSERT_TRUE(redis::mark_redis_cleanup(*core, "redis:orphan"));
  ASSERT_TRUE(redis::mark_redis_cleanup(*core, "redis:orphan"));
  // No item exists under this name. That counts as already deleted, and the entry goes.
  ASSERT_TRUE(redis::mark_redis_cleanup(*core, "redis:gone"));
  ASSERT_TRUE(redis::mark_redis_cleanup(*core, "redis:stuck"));
  // Entries the Redis clean-up cannot own, one with a number as its account and one with another
  // prefix, are put in directly and must be left alone.
  ASSERT_TRUE(store.put<Json>("redis_secret_cleanup", "odd", {{"account", 5}}));
  ASSERT_TRUE(store.put<Json>("redis_secret_cleanup", "proxy:x", {{"account", "proxy:x"}}));
  keychain->broken.insert("redis:stuck");
  // Five marks give four rows, since redis:orphan is keyed by its account and marked twice; the
  // two direct entries make six.
  EXPECT_EQ(store.list<Json>("redis_secret_cleanup").value().size(), 6u);

  // The second pass meets only what the first left behind. It must succeed too, so a stuck account
  // is no error and simply stays for a later run.
  for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(redis::clean_redis_secrets(*core));
  EXPECT_TRUE(secret(used));
  EXPECT_FALSE(secret("redis:orphan"));
  EXPECT_FALSE(store.get_text("sync_profile_secrets", "redis:orphan").value());
  std::vector<std::string> left;
  // Held in a variable so that the rows outlive the loop over them.
  const auto rows = store.list<Json>("redis_secret_cleanup").value();
  // Dumping keeps the types apart: the number gives 5, a string keeps its quotes.
  for (const auto& row : rows) left.push_back(row["account"].dump());
  EXPECT_EQ(left, (std::vector<std::string>{"5", "\"proxy:x\"", "\"redis:stuck\""}));
}

TEST_F(RedisProfiles, DeletingAProfileDeletesItsCredentials) {
  const Json saved = save(base, {{"password", "pw"}});
  EXPECT_EQ(admin_call("redis.profile.delete", {{"id", saved["id"]}}).value(), true);
  EXPECT_FALSE(secret(saved["credential_id"]));
  // A repeated delete is reported as a missing profile, not as success, while a request without an
  // id is refused with its own message.
  EXPECT_EQ(admin_call("redis.profile.delete", {{"id", saved["id"]}}).error().code, "redis_profile_missing");
  EXPECT_EQ(admin_call("redis.profile.delete", Json::object()).error().message, "Missing field: id");
}

}  // namespace
}  // namespace tarno::testing
