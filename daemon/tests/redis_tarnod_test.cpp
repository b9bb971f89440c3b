// The Redis client through the real tarnod: URIs, saved profiles with
// their keychain credentials, profile tests (direct with a password and an
// ACL user, over TLS, through an SSH host), sessions opened, disconnected
// and closed, and a configuration backup holding Redis profiles.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "redis_fixture.hpp"
#include "tarno/testing/redis_server.hpp"
#include "tarno/testing/sshd.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::RedisServer;
using tarno::testing::Sshd;

// Runs Redis requests against a real daemon and, where a test needs one, a real Redis server, then
// checks the answers. A test usually starts its server with START, stores a profile through save()
// and from then on names it by the id the daemon returned. Values are read through result(), while
// code() gives "ok" or an error code where only the outcome matters. Saved profiles, their
// credential accounts and open sessions live in the daemon, so the steps within a test build on
// each other and their order counts.
class RedisTarnod : public RedisDaemonTest {
 protected:
  // The caller's keys overwrite the defaults, and the empty id asks for a new profile. Secrets go
  // in extra, which sits beside the profile in the request and not inside it.
  json save(json profile, json extra = json::object()) {
    json p = {{"id", ""}, {"name", "cache"}, {"address", "127.0.0.1"}};
    p.update(profile);
    extra["profile"] = p;
    return result("redis.profile.save", extra);
  }
};

// This is a macro because GTEST_SKIP must return from the test body itself. It is variadic because
// the preprocessor splits a braced initializer at its commas. The variable stays in the test's
// scope, so the server lives until the test ends.
#define START(name, ...)                       \
  auto name = RedisServer::start(__VA_ARGS__); \
  if (!name) GTEST_SKIP() << name.error()

TEST_F(RedisTarnod, UrisParseWithoutSavingAnything) {
  // The rediss scheme gives tls, the user name gives acl, and /2 gives the database. The password
  // comes back beside the profile, not as part of it.
  const json parsed = result("redis.parse_uri", {{"uri", "rediss://app:pw@10.0.0.5:6390/2"}});
  EXPECT_EQ(parsed["password"], "pw");
  EXPECT_EQ(parsed["profile"]["auth"], "acl");
  EXPECT_EQ(parsed["profile"]["tls"], true);
  EXPECT_EQ(parsed["profile"]["database"], 2);
  EXPECT_EQ(code("redis.parse_uri", {{"uri", "redis://host?x"}}), "invalid_input");
  EXPECT_EQ(result("redis.profile.list"), json::array());
  EXPECT_EQ(result("redis.format", {{"text", "[1]"}})["json"], "[\n  1\n]");
  EXPECT_EQ(code("redis.format", json::object()), "invalid_input");
  // Reading one profile is the agents' way; the desktop lists them.
  EXPECT_EQ(code("redis.profile.get", {{"id", "x"}}), "method_not_found");
}

TEST_F(RedisTarnod, SavedProfilesKeepTheirSecretsForTheirOwnEndpoint) {
  // One server accepts both the default user's password and the ACL user app, so both kinds of
  // login are tried on the same endpoint.
  START(server, {.config = {"requirepass s3cret", "user app on >apppass ~* &* +@all"}});
  const auto port = (*server)->port();
  // The credential_id sent here must be ignored: the daemon picks the account name, so a client
  // can't point a profile at another account.
  const json saved = save({{"port", port}, {"auth", "password"}, {"credential_id", "redis:chosen-by-client"}},
                          {{"password", "s3cret"}});
  ASSERT_EQ(saved.value("id", "").size(), 36u) << saved.dump();
  const std::string account = saved.value("credential_id", "");
  EXPECT_TRUE(account.starts_with("redis:") && account != "redis:chosen-by-client") << saved.dump();
  EXPECT_EQ(result("redis.profile.list").size(), 1u);

  // Only the id is sent. The server demands a password, so a version in the answer shows that the
  // stored one was found and used.
  EXPECT_TRUE(result("redis.profile.test", {{"profile_id", saved["id"]}})["version"].is_string());
  // Saving it again without secrets keeps the account; a rename needs none.
  json renamed = saved;
  renamed["name"] = "renamed";
  EXPECT_EQ(result("redis.profile.save", {{"profile", renamed}})["credential_id"], account);

  // The stored password does not follow a changed endpoint.
  json moved = saved;
  // Nothing has to listen on port + 1, since the save itself is refused.
  moved["port"] = port + 1;
  EXPECT_EQ(code("redis.profile.save", {{"profile", moved}}), "credential_update_required");
  // Nor does an inline test of the edited copy send it anywhere new.
  json elsewhere = saved;
  // The database alone is enough to make this a different endpoint. The next check sends the
  // unedited copy, which shows that the edit is refused and not the inline form.
  elsewhere["database"] = 1;
  EXPECT_EQ(code("redis.profile.test", {{"profile", elsewhere}}), "redis_credentials");
  EXPECT_EQ(code("redis.profile.test", {{"profile", saved}}), "ok");

  // Inline profiles with their own credentials: a wrong password, an ACL user.
  json unsaved = {{"name", "n"}, {"address", "127.0.0.1"}, {"port", port}, {"auth", "password"}};
  // Here redis_auth means that the server turned the login down, while redis_credentials above
  // means that the daemon had no password it would use.
  EXPECT_EQ(code("redis.profile.test", {{"profile", unsaved}, {"password", "wrong"}}), "redis_auth");
  unsaved["auth"] = "acl";
  unsaved["username"] = "app";
  EXPECT_EQ(code("redis.profile.test", {{"profile", unsaved}, {"password", "apppass"}}), "ok");
  EXPECT_EQ(result("redis.profile.list").size(), 1u);

  // Dropping authentication drops the password: the test then meets NOAUTH.
  json open_profile = result("redis.profile.list")[0];
  // Taken from the list and not from saved, so that this save keeps the new name.
  open_profile["auth"] = "none";
  const json cleared = result("redis.profile.save", {{"profile", open_profile}});
  EXPECT_TRUE(cleared["credential_id"].is_null()) << cleared.dump();
  EXPECT_EQ(code("redis.profile.test", {{"profile_id", saved["id"]}}), "redis_auth");

  // An id that isn't empty must belong to a stored profile; it never creates one.
  EXPECT_EQ(code("redis.profile.save", {{"profile", {{"id", "not-saved"}, {"name", "n"}, {"address", "a"}}}}),
            "redis_profile_missing");
  EXPECT_EQ(code("redis.profile.save", {{"profile", {{"name", "n"}, {"address", "a b"}}}}), "invalid_input");
  EXPECT_EQ(result("redis.profile.delete", {{"id", saved["id"]}}), true);
  EXPECT_EQ(result("redis.profile.list"), json::array());
}

TEST_F(RedisTarnod, SessionsOpenDisconnectAndClose) {
  START(server, {});
  // Database 3 is the only one with a key, so prefer_nonempty_database has a single possible
  // answer.
  ASSERT_TRUE((*server)->cli({"-n", "3", "SET", "k", "v"}));
  const json saved = save({{"port", (*server)->port()}});
  const json info = result("redis.open", {{"profile_id", saved["id"]}, {"prefer_nonempty_database", true}});
  EXPECT_EQ(info["kind"], "redis") << info.dump();
  EXPECT_EQ(info["target"], "redis:" + saved["id"].get<std::string>());
  EXPECT_EQ(info["title"], "cache");
  EXPECT_EQ(info["redis_database"], 3);
  const std::string id = info["id"];

  // Database 5 is empty, yet an explicit number is taken as it is.
  const json pinned = result("redis.open", {{"profile_id", saved["id"]}, {"database", 5}});
  EXPECT_EQ(pinned["redis_database"], 5);
  // With no database in the request or the profile, the field is left out. This session stays open
  // too, as pinned does.
  EXPECT_FALSE(result("redis.open", {{"profile_id", saved["id"]}}).contains("redis_database"));
  EXPECT_EQ(code("redis.open", {{"profile_id", saved["id"]}, {"database", "2"}}), "invalid_input");
  EXPECT_EQ(code("redis.open", {{"profile_id", "missing"}}), "redis_profile_missing");

  EXPECT_EQ(result("redis.context", {{"id", id}})["database"], 3);
  EXPECT_EQ(code("redis.context", json::object()), "invalid_input");
  EXPECT_EQ(code("redis.profile.delete", {{"id", saved["id"]}}), "redis_profile_active");

  // Disconnecting twice succeeds, because the session stays known until it is closed. That is why
  // the context answers redis_disconnected, and why only the second close fails.
  EXPECT_EQ(result("redis.disconnect", {{"id", id}}), true);
  EXPECT_EQ(result("redis.disconnect", {{"id", id}}), true);
  EXPECT_EQ(code("redis.context", {{"id", id}}), "redis_disconnected");
  EXPECT_EQ(result("redis.close", {{"id", id}}), true);
  EXPECT_EQ(code("redis.close", {{"id", id}}), "operation_failed");

  // The disconnect flag lifts the refusal seen above. It ends the sessions still open on the
  // profile, as pinned then shows.
  EXPECT_EQ(result("redis.profile.delete", {{"id", saved["id"]}, {"disconnect", true}}), true);
  EXPECT_EQ(code("redis.context", {{"id", pinned["id"]}}), "redis_disconnected");
}

// A reconnect into a tab stays on the database the tab shows, whatever the
// profile's own.
TEST_F(RedisTarnod, AReconnectWithoutADatabaseOpensOnTheTabsDatabase) {
  START(server, {});
  ASSERT_TRUE((*server)->cli({"-n", "4", "SET", "k", "v"}));
  const json saved = save({{"port", (*server)->port()}, {"database", 1}});
  const json first = result("redis.open", {{"profile_id", saved["id"]}, {"prefer_nonempty_database", true}});
  ASSERT_EQ(first["redis_database"], 4) << first.dump();
  const std::string id = first["id"];
  EXPECT_EQ(result("redis.disconnect", {{"id", id}}), true);

  // Neither a database nor the preference is sent, and the profile says 1, so 4 can only come from
  // the replaced session.
  const json again = result("redis.open", {{"profile_id", saved["id"]}, {"replace_session_id", id}});
  EXPECT_EQ(again.value("redis_database", json()), 4) << again.dump();
  EXPECT_EQ(result("redis.context", {{"id", again["id"]}})["database"], 4);
  EXPECT_EQ(result("redis.close", {{"id", again["id"]}}), true);
}

TEST_F(RedisTarnod, TlsProfilesTrustTheirCa) {
  START(server, {.tls = true});
  const json trusted =
      save({{"port", (*server)->port()}, {"address", "localhost"}, {"tls", true}, {"ca_pem", (*server)->ca_pem()}});
  EXPECT_EQ(code("redis.profile.test", {{"profile_id", trusted["id"]}}), "ok");
  // The save succeeds with a CA that did not sign the server's certificate; the mismatch only
  // shows once a connection is tried.
  const json other = save({{"port", (*server)->port()}, {"tls", true}, {"ca_pem", (*server)->other_ca_pem()}});
  EXPECT_EQ(code("redis.profile.test", {{"profile_id", other["id"]}}), "redis_tls");
  EXPECT_EQ(code("redis.profile.test", {{"profile",
                                         {{"name", "n"},
                                          {"address", "127.0.0.1"},
                                          {"port", (*server)->port()},
                                          {"tls", true},
                                          {"ca_pem", "not a pem"}}}}),
            "redis_tls_config");
}

TEST_F(RedisTarnod, AnSshHostCarriesTheConnection) {
  START(server, {.config = {"requirepass s3cret"}});
  auto sshd = Sshd::start();
  if (!sshd) GTEST_SKIP() << sshd.error();
  auto key = tarno::testing::make_key(dir / "id_ed25519");
  ASSERT_TRUE(key) << key.error();
  (*sshd)->authorize(*key);
  const json host = save_trusted_host(*daemon, (*sshd)->port(), *key, "bastion");

  const json saved =
      save({{"port", (*server)->port()}, {"auth", "password"}, {"ssh_host_id", host["id"]}}, {{"password", "s3cret"}});
  EXPECT_TRUE(result("redis.profile.test", {{"profile_id", saved["id"]}})["version"].is_string());
  const json info = result("redis.open", {{"profile_id", saved["id"]}});
  EXPECT_EQ(info["kind"], "redis");
  EXPECT_EQ(result("redis.close", {{"id", info["id"]}}), true);
  json unreachable = saved;
  // The password is sent again because a stored one does not follow a changed port. The SSH login
  // still works, so the error names the channel to port 1.
  unreachable["port"] = 1;
  EXPECT_EQ(code("redis.profile.test", {{"profile", unreachable}, {"password", "s3cret"}}), "redis_ssh_channel");
  EXPECT_EQ(code("redis.profile.save", {{"profile", {{"name", "n"}, {"address", "a"}, {"ssh_host_id", "nope"}}}}),
            "operation_failed");
}

TEST_F(RedisTarnod, ABackupWithRedisProfilesRestoresWithoutCredentialIds) {
  START(server, {.config = {"requirepass s3cret"}});
  const json saved = save({{"port", (*server)->port()}, {"auth", "password"}}, {{"password", "s3cret"}});
  // Without an account before the export, the null after the restore would prove nothing.
  ASSERT_TRUE(saved["credential_id"].is_string());
  const json document = result("configuration.export");
  result("configuration.restore", {{"backup", document}, {"confirm", true}});
  const json restored = result("redis.profile.list");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0]["id"], saved["id"]);
  EXPECT_EQ(restored[0]["port"], (*server)->port());
  EXPECT_TRUE(restored[0]["credential_id"].is_null());
  // The secret went with the old account: the user enters it again.
  EXPECT_EQ(code("redis.profile.test", {{"profile_id", saved["id"]}}), "redis_credentials");

  json invalid = document;
  // The restore checks the profiles inside a backup, so one port of 0 has the whole request
  // refused.
  invalid["entries"]["redis_profiles"][0]["data"]["port"] = 0;
  EXPECT_EQ(code("configuration.restore", {{"backup", invalid}, {"confirm", true}}), "invalid_input");
}

}  // namespace
}  // namespace tarno::daemon::testing
