// Saved proxy profiles through Core::call: which saves write a keychain
// account and which delete one, the clean-up journal when the keychain
// fails, the quota, the hosts that hold a proxy, and the rules for agents'
// edits (credential destination, revision).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core_fixture.hpp"
#include "faulty_secret_store.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/protocol/host_profile.hpp"

namespace tarno::testing {
namespace {

// Gives an empty string when the error carries no i18n data. The outcome texts below then end in a
// space, as in "revision_conflict ".
std::string key_of(const protocol::RpcError& e) {
  return e.data.is_object() && e.data.contains("i18n") ? e.data["i18n"].value("key", "") : "";
}

class Proxies : public CoreTest {
 protected:
  // The base fixture is set up first and the faulty keychain installed after it. The test keeps
  // the same shared object, so it can inspect accounts and switch failures on while the core uses
  // it.
  void SetUp() override {
    CoreTest::SetUp();
    platform::set_secret_store_for_testing(keychain);
  }

  // Other request members, such as secret, travel in extra beside the proxy. A failed save is
  // recorded but does not stop the test; the caller then gets a null value.
  Json save(Json proxy, Json extra = Json::object()) {
    extra["proxy"] = std::move(proxy);
    auto saved = admin_call("proxies.save", extra);
    EXPECT_TRUE(saved) << saved.error().debug();
    return saved ? *saved : Json();
  }
  // "ok", or the error's code and key.
  std::string outcome(const std::string& method, Json params) {
    auto r = admin_call(method, std::move(params));
    return r ? "ok" : r.error().code + " " + key_of(r.error());
  }
  // No value means either that the profile has no account or that the keychain holds nothing under
  // its name, so one check covers both.
  std::optional<std::string> secret(const Json& account) {
    if (!account.is_string()) return std::nullopt;
    auto got = keychain->items.get(account.get<std::string>());
    if (!got) return std::nullopt;
    return std::string(got->view());
  }
  // The journal is a kind of its own in the store, keyed by account name. An entry means that the
  // account's deletion is still owed.
  bool journalled(const Json& account) {
    return core->store().get_text("proxy_secret_cleanup", account.get<std::string>()).value().has_value();
  }
  // Computes the revision from the text as stored, not from an object a test holds. The id must
  // exist, since the lookup is dereferenced unchecked.
  std::string revision(const std::string& id) {
    auto text = core->store().get_text("proxies", id).value();
    return protocol::revision_of(*text);
  }

  // Accounts named in broken cannot be deleted, and fail_puts refuses new writes; written keeps a
  // record of writes even after the account is gone, while present gives what is there now.
  std::shared_ptr<FaultyStore> keychain = std::make_shared<FaultyStore>();
  // Without a username a profile needs no password, so saving base touches no account. with_user
  // needs a password on its first save.
  const Json base = {{"name", "corp"}, {"kind", "socks5"}, {"address", "127.0.0.1"}, {"port", 1080}};
  const Json with_user = {
      {"name", "corp"}, {"kind", "socks5"}, {"address", "127.0.0.1"}, {"port", 1080}, {"username", "u"}};
};

TEST_F(Proxies, SavesWriteAnAccountOnlyForANewPassword) {
  const Json plain = save(base);
  EXPECT_EQ(plain["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(plain["credential_id"], nullptr);

  // The client tries to choose the account name. Its choice has 26 characters, while the real one
  // has 42: 6 for the prefix and 36 after it. The length check below therefore shows that the
  // choice was ignored.
  Json forged = with_user;
  forged["credential_id"] = "proxy:chosen-by-the-client";
  const Json first = save(forged, {{"secret", "pw-one"}});
  const Json account = first["credential_id"];
  ASSERT_TRUE(account.is_string());
  EXPECT_TRUE(account.get<std::string>().starts_with("proxy:"));
  EXPECT_EQ(account.get<std::string>().size(), 42u);
  EXPECT_EQ(secret(account), "pw-one");
  EXPECT_FALSE(journalled(account));

  // Saved again without a password (or with an empty one): the same account.
  Json again = first;
  // Null here does not detach the account: which account belongs to the profile is taken from the
  // stored row, not from the request.
  again["credential_id"] = nullptr;
  EXPECT_EQ(save(again)["credential_id"], account);
  EXPECT_EQ(save(again, {{"secret", ""}})["credential_id"], account);

  // A new password: a second account, the first deleted with its row.
  const Json replaced = save(first, {{"secret", "pw-two"}});
  ASSERT_NE(replaced["credential_id"], account);
  EXPECT_EQ(secret(replaced["credential_id"]), "pw-two");
  EXPECT_FALSE(secret(account));
  EXPECT_FALSE(journalled(account));

  // Clearing the username deletes the account.
  Json cleared = replaced;
  cleared["username"] = "";
  // No password is sent here. An empty username alone is enough to drop the credential from the
  // row and the account from the keychain.
  EXPECT_EQ(save(cleared)["credential_id"], nullptr);
  EXPECT_FALSE(secret(replaced["credential_id"]));

  // The password is in the keychain only, never in the database or its WAL.
  for (const char* file : {"tarno.sqlite", "tarno.sqlite-wal"})
    EXPECT_EQ(read_file(data() / file).find("pw-two"), std::string::npos) << file;
}

TEST_F(Proxies, RequestErrors) {
  // One profile with an account exists from the start, so the check after the loop catches both an
  // account left behind and one wrongly deleted.
  const Json stored = save(with_user, {{"secret", "pw"}});
  struct Case {
    const char* name;
    Json params;
    const char* result;
  };
  Json unknown = base;
  unknown["id"] = "missing";
  Json bad_kind = base;
  bad_kind["kind"] = "HTTP";
  Json extra_member = base;
  extra_member["password"] = "pw";
  // On a first save an empty password counts as a missing one and gives proxy_credentials, whereas
  // null is a malformed request. A password without a username is refused as well, since it could
  // never be used.
  const Case cases[] = {
      {"username without password", {{"proxy", with_user}}, "proxy_credentials core.proxy.credentials"},
      {"username with an empty password",
       {{"proxy", with_user}, {"secret", ""}},
       "proxy_credentials core.proxy.credentials"},
      {"password without username", {{"proxy", base}, {"secret", "pw"}}, "invalid_input core.proxy.auth_invalid"},
      {"password of null", {{"proxy", with_user}, {"secret", nullptr}}, "invalid_input core.proxy.invalid"},
      {"no proxy", Json::object(), "invalid_input core.proxy.invalid"},
      {"unknown member", {{"proxy", extra_member}}, "invalid_input core.proxy.invalid"},
      {"kind in upper case", {{"proxy", bad_kind}}, "invalid_input core.proxy.invalid"},
      {"id not stored", {{"proxy", unknown}}, "proxy_not_found core.proxy.missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome("proxies.save", c.params), c.result) << c.name;
  // None of them left an account behind: only the stored one exists.
  EXPECT_EQ(keychain->present(), std::set<std::string>{stored["credential_id"].get<std::string>()});
  // An empty journal as well: no refused request left a deletion pending.
  EXPECT_TRUE(core->store().list<Json>("proxy_secret_cleanup").value().empty());
  EXPECT_EQ(outcome("proxies.delete", Json::object()), "invalid_input core.missing.field.key.4f6f132a");
  EXPECT_EQ(outcome("proxies.delete", {{"id", "missing"}}), "proxy_not_found core.proxy.missing");
  EXPECT_EQ(outcome("proxies.other", Json::object()), "invalid_input core.proxy.invalid");
  EXPECT_EQ(secret(stored["credential_id"]), "pw");
}

TEST_F(Proxies, AFailedDeletionStaysJournalledUntilTheNextSaveOrDelete) {
  const Json first = save(with_user, {{"secret", "pw-one"}});
  const Json old_account = first["credential_id"];
  // Only the deletion of this one account fails, so the next save can still write its new account.
  keychain->broken.insert(old_account.get<std::string>());
  // The save succeeds even though the old account cannot be deleted. The row already points to the
  // new account, and the journal entry keeps the old name from being forgotten.
  const Json second = save(first, {{"secret", "pw-two"}});
  EXPECT_NE(second["credential_id"], old_account);
  EXPECT_EQ(secret(old_account), "pw-one");
  EXPECT_TRUE(journalled(old_account));

  // A listing leaves it alone; the next save of any proxy retries it.
  ASSERT_TRUE(admin_call("proxies.list"));
  keychain->broken.clear();
  EXPECT_TRUE(journalled(old_account));
  // This save creates an unrelated profile without credentials, which shows that the retry goes
  // through the journal and not just the profile being saved.
  save(base);
  EXPECT_FALSE(secret(old_account));
  EXPECT_FALSE(journalled(old_account));

  // A refused keychain write leaves nothing behind.
  keychain->fail_puts = true;
  EXPECT_EQ(outcome("proxies.save", {{"proxy", with_user}, {"secret", "pw"}}),
            "proxy_credentials core.proxy.credentials");
  // The account was never written, so no clean-up entry may remain for it either.
  EXPECT_TRUE(core->store().list<Json>("proxy_secret_cleanup").value().empty());
}

TEST_F(Proxies, DeletingAProxyAHostUsesIsRefused) {
  const Json proxy = save(with_user, {{"secret", "pw"}});
  const std::string id = proxy["id"];
  // Written straight into the store: a host row whose proxy_id names the profile is all it takes
  // to hold it.
  ASSERT_TRUE(core->store().put("hosts", "h1", Json{{"id", "h1"}, {"name", "h"}, {"proxy_id", id}}));
  EXPECT_EQ(outcome("proxies.delete", {{"id", id}}), "proxy_in_use core.proxy.in_use");
  EXPECT_EQ(secret(proxy["credential_id"]), "pw");
  // The same deletion passes once the host is gone, so the refusal follows from the hosts stored
  // at that moment.
  ASSERT_TRUE(core->store().remove("hosts", "h1"));
  auto deleted = admin_call("proxies.delete", {{"id", id}});
  ASSERT_TRUE(deleted) << deleted.error().debug();
  EXPECT_EQ(*deleted, (Json{{"deleted", true}}));
  EXPECT_FALSE(secret(proxy["credential_id"]));
  EXPECT_FALSE(journalled(proxy["credential_id"]));
  EXPECT_EQ(*admin_call("proxies.list"), Json::array({}));
}

TEST_F(Proxies, The257thProfileIsRefusedAndItsAccountRemoved) {
  // base has no id, so each save adds a row, and no username, so none of the 256 writes an
  // account. The keychain counts below then belong to the 257th save alone.
  for (int i = 0; i < 256; ++i) save(base);
  // Compares the 16 characters of the code and leaves out the key after it.
  EXPECT_EQ(outcome("proxies.save", {{"proxy", with_user}, {"secret", "pw-257"}}).substr(0, 16), "operation_failed");
  EXPECT_EQ(admin_call("proxies.list")->size(), 256u);
  // One write but nothing present: the account was written before the store refused the row, then
  // deleted again.
  EXPECT_EQ(keychain->written.size(), 1u);
  EXPECT_TRUE(keychain->present().empty());
  EXPECT_TRUE(core->store().list<Json>("proxy_secret_cleanup").value().empty());
  for (const char* file : {"tarno.sqlite", "tarno.sqlite-wal"})
    EXPECT_EQ(read_file(data() / file).find("pw-257"), std::string::npos) << file;
}

TEST_F(Proxies, AgentEditsKeepTheirCredentialAtItsDestination) {
  const Json stored = save(with_user, {{"secret", "pw"}});
  const std::string id = stored["id"];
  const auto agent = [&](Json proxy, Json extra = Json::object()) {
    extra["proxy"] = std::move(proxy);
    extra["mcp_use_saved_route"] = true;
    // Read at the time of the call, so each edit builds on the save before it and conflicts only
    // when a test passes its own revision.
    if (!extra.contains("expected_revision")) extra["expected_revision"] = revision(id);
    return outcome("proxies.save", extra);
  };
  Json moved = stored;
  moved["port"] = 1081;
  // Port 1080 becomes 1081, which would send the saved password to another destination, so the
  // edit has to bring a password of its own.
  EXPECT_EQ(agent(moved), "credential_update_required ");
  EXPECT_EQ(agent(moved, {{"secret", "pw-new"}}), "ok");
  // The row is at port 1081 since the save above, so this edit changes only the name and needs no
  // password.
  Json renamed = stored;
  renamed["port"] = 1081;
  renamed["name"] = "renamed";
  EXPECT_EQ(agent(renamed), "ok");
  EXPECT_EQ(agent(renamed, {{"expected_revision", std::string(64, '0')}}), "revision_conflict ");
  Json no_revision = renamed;
  // Built by hand because the lambda would fill in the missing revision.
  Json params = {{"proxy", no_revision}, {"mcp_use_saved_route", true}};
  EXPECT_EQ(outcome("proxies.save", params), "invalid_input core.missing.field.key.4f6f132a");
  Json cleared = renamed;
  // The address moves too, yet no password is asked for: with the username cleared there is no
  // credential left to carry to the new destination.
  cleared["username"] = "";
  cleared["address"] = "192.0.2.7";
  EXPECT_EQ(agent(cleared), "ok");
  EXPECT_TRUE(keychain->present().empty());
  EXPECT_EQ(outcome("proxies.delete", {{"id", id}, {"mcp_use_saved_route", true}, {"expected_revision", "stale"}}),
            "revision_conflict ");
  // The desktop is held to none of this.
  Json desktop = stored;
  desktop["username"] = "u";
  desktop["port"] = 1090;
  // The port changes with no expected_revision. The password is needed only because the cleared
  // profile has no account left.
  EXPECT_EQ(outcome("proxies.save", {{"proxy", desktop}, {"secret", "pw3"}}), "ok");
}

}  // namespace
}  // namespace tarno::testing
