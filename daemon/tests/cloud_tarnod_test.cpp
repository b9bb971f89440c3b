// The sync. family through the real tarnod against the mock cloud
// service: sign-in with PKCE driven by a test browser, the failures of the
// callback, the bound profile, a planted pending sign-in and a planted
// replica, sign-out, status and activity, and the local-data clear's
// revocation of both token sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "tarno/testing/eventually.hpp"
#include "cloud_tarnod_fixture.hpp"
#include "running_tarnod.hpp"
#include "tarno/core/cloud/envelope.hpp"
#include "tarno/core/cloud/item.hpp"
#include "tarno/core/cloud/oauth.hpp"
#include "tarno/core/cloud/vault.hpp"
#include "tarno/core/cloud/store.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/testing/mock_cloud.hpp"
#include "tarno/testing/test_ca.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::MockCloud;

// Plays a whole cloud sign-in against a running tarnod: begin() asks for the authorize URL,
// browse() follows it at the mock and returns the callback, and sync.oauth.finish takes that
// callback back. The tests compare what the daemon answers with what its database and keychain
// hold and with the requests and revocations the mock has recorded. Where a test needs a state
// that the methods would take longer to reach, it signs in outside tarnod and plants rows and
// tokens while the daemon is stopped. The order matters: a callback belongs to the latest begin,
// and planted data must be in place before the next launch.
class CloudTarnod : public CloudTarnodTest {
 protected:
  // The keys of extra are merged over the params at the top level, so a "profile" in it replaces
  // the default one whole, while another key such as "device_name" goes beside it. An error answer
  // is recorded by the EXPECT, and value() then throws on the missing result, which ends the test.
  std::string begin(json extra = json::object()) {
    json params = {{"profile", profile()}};
    params.update(extra);
    json got = answer("sync.oauth.begin", params);
    EXPECT_TRUE(got.contains("result")) << got.dump();
    return got["result"].value("url", "");
  }
};

TEST_F(CloudTarnod, BeginAnswersTheEightPairsInOrder) {
  const std::string url = begin();
  // rfind with position 0 can match only at the start, so this is a prefix test. It is an ASSERT
  // because the next line relies on the URL having a '?'.
  ASSERT_EQ(url.rfind(mock->base() + "/id/oauth/authorize?", 0), 0u) << url;
  const std::string query = url.substr(url.find('?') + 1);
  std::vector<std::string> names;
  // form_decode keeps the pairs in the order of the query, and comparing whole vectors fails on a
  // changed order, a repeated name or an extra one.
  for (const auto& [n, v] : core::cloud::form_decode(query)) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "resource", "scope", "state",
                                             "code_challenge", "code_challenge_method"}));
  // Looked for in the undecoded query, so it also pins the form encoding: the spaces between the
  // scopes travel as '+'.
  EXPECT_NE(query.find("scope=openid+offline_access+tarno.sync.read+tarno.sync.write+tarno.profile.read"),
            std::string::npos);
  EXPECT_NE(query.find("code_challenge_method=S256"), std::string::npos);
}

TEST_F(CloudTarnod, FirstSignInAnswersThePreviewWithATicket) {
  // The name has two spaces on each side, which must be gone by the time it reaches the
  // x-tarno-device-name header checked below.
  const std::string callback = browse(begin({{"device_name", "  Desk Mac  "}}));
  json got = answer("sync.oauth.finish", {{"callback", callback}});
  ASSERT_TRUE(got.contains("result")) << got.dump();
  const json& preview = got["result"];
  EXPECT_TRUE(preview["ticket"].is_string());
  // 36 characters is the length of a UUID written out: 32 hex digits and 4 hyphens.
  EXPECT_EQ(preview["ticket"].get<std::string>().size(), 36u);
  EXPECT_TRUE(preview.contains("remote_count"));
  EXPECT_TRUE(preview.contains("local_counts"));
  EXPECT_EQ(preview["extended_sync_supported"], true);
  EXPECT_EQ(preview["vault_exists"], false);
  // The snapshot went over the device client with this Mac's headers.
  auto snaps = mock->requests_to("/snapshot");
  // Exactly one snapshot request may have been made. The ASSERT also guards the snaps[0] reads
  // that follow.
  ASSERT_EQ(snaps.size(), 1u);
  // The trimmed "Desk Mac" in base64 without padding: its 8 bytes give 11 characters and one '=',
  // and the '=' is left off.
  EXPECT_EQ(snaps[0].header("x-tarno-device-name"), "RGVzayBNYWM");
  EXPECT_EQ(snaps[0].header("x-tarno-device")->size(), 36u);
  // The path begins with /sync, the path of the "resource" in profile(), so the device client
  // builds its URLs on the profile's resource.
  EXPECT_EQ(snaps[0].path, "/sync/v2/spaces/8a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d/snapshot");
  // The code was used once: a replay of the callback is refused.
  EXPECT_EQ(error_of(answer("sync.oauth.finish", {{"callback", callback}})), "Tarno sign-in expired");
  // Nothing was stored: no replica, no pending sign-in.
  json status = answer("sync.status");
  // The preview only parks the sign-in behind its ticket, so the status still reads as if nobody
  // had signed in.
  EXPECT_EQ(status["result"]["status"], "local") << status.dump();
  // With nothing bound, the answer keeps the "profile" key and gives it a null value; comparing
  // the whole object would fail if the key were left out.
  EXPECT_EQ(answer("sync.oauth.bound_profile")["result"], json({{"profile", nullptr}}));
}

TEST_F(CloudTarnod, CallbackFailuresAndExpiry) {
  // No begin has run yet, so even a callback that is no URL gets the "expired" text: the lack of a
  // flow decides before the form of the callback does.
  EXPECT_EQ(error_of(answer("sync.oauth.finish", {{"callback", "x"}})), "Tarno sign-in expired");
  // make turns a good callback into a bad one and message is the exact text expected. A second
  // "state" or an added "error" spoils the response; a wrong state or a fragment spoils the
  // callback; an empty code passes the state check and fails on its own. The last case adds 8200
  // characters, and such an oversized callback gets the "expired" text instead of a parsing error.
  struct Case {
    std::function<std::string(const std::string&)> make;
    const char* message;
  } cases[] = {
      {[](const std::string& c) { return c + "&error=access_denied"; }, "Invalid Tarno sign-in response"},
      {[](const std::string& c) { return c + "&state=again"; }, "Invalid Tarno sign-in response"},
      {[](const std::string& c) { return c.substr(0, c.find("&state=")) + "&state=wrong"; },
       "Invalid Tarno sign-in callback"},
      {[](const std::string& c) { return c + "#f"; }, "Invalid Tarno sign-in callback"},
      {[](const std::string& c) { return "app.tarno.desktop:/oauth2redirect?code=&" + c.substr(c.find("state=")); },
       "Missing Tarno authorization code"},
      {[](const std::string& c) { return c + "&pad=" + std::string(8200, 'p'); }, "Tarno sign-in expired"},
  };
  // Each case signs in afresh, because the finish before it has used up its flow. The callback was
  // good when the mock gave it, so the refusal comes from the one change that make applies.
  for (const auto& c : cases) {
    const std::string callback = browse(begin());
    const json got = answer("sync.oauth.finish", {{"callback", c.make(callback)}});
    EXPECT_EQ(error_of(got), c.message);
    // The message differs from case to case, but the code is the same for all of them, so a client
    // can't tell them apart by code.
    EXPECT_EQ(got["error"].value("code", ""), "sync_error");
    // The flow is gone after a failed finish.
    EXPECT_EQ(error_of(answer("sync.oauth.finish", {{"callback", callback}})), "Tarno sign-in expired");
  }
  // A second begin makes the first authorize URL useless.
  const std::string first = browse(begin());
  // This begin replaces the pending flow and its state. The first callback now carries a state
  // that no longer matches, and so gets the same message as the "&state=wrong" case above.
  begin();
  EXPECT_EQ(error_of(answer("sync.oauth.finish", {{"callback", first}})), "Invalid Tarno sign-in callback");
  // Begin's own refusals.
  json bad = profile();
  // Only the scheme matters here: the issuer is plain http, and begin refuses it before any
  // browser is involved.
  bad["issuer"] = "http://example.test/";
  EXPECT_EQ(error_of(answer("sync.oauth.begin", {{"profile", bad}})), "Use the configured HTTPS cloud endpoint");
  // Without a profile only the presence of some error text is checked, so its wording may change
  // freely.
  EXPECT_FALSE(error_of(answer("sync.oauth.begin", json::object())).empty());
  // An unknown name under sync.oauth. has a message of its own, apart from the one for other
  // unknown sync methods. The next check shows that names are case-sensitive: "sync.Status" is not
  // "sync.status".
  EXPECT_EQ(error_of(answer("sync.oauth.nope")), "Unknown Tarno sign-in command");
  EXPECT_EQ(error_of(answer("sync.Status")), "Unknown sync operation");
}

// The finish's failures that come from the services: a refused code
// exchange, a token answer of another type, an account identity the
// current service may not give, a refused snapshot. Each leaves no flow.
TEST_F(CloudTarnod, ServiceFailuresOfTheFinish) {
  // arrange changes the mock for one case. The cases follow the finish through its stages: the
  // code exchange, the type of the token, the identity of the account and at last the snapshot.
  struct Case {
    std::function<void()> arrange;
    std::string message;  // empty: any text
  } cases[] = {
      {[&] { mock->fault("/oauth/token", {.status = 400}); }, ""},
      {[&] { mock->set_token_type("mac"); }, "Invalid Tarno token response"},
      {[&] {
         // Apart from the two equal ids this is the mock's default account, so the refusal rests
         // on the space having the same id as the account.
         tarno::testing::MockAccount same_ids;
         same_ids.personal_space_id = same_ids.account_id;
         mock->set_account(same_ids);
       },
       "Invalid Tarno account identity"},
      {[&] { mock->fault("/snapshot", {.status = 500}); }, ""},
  };
  // The callback is fetched before arrange runs, so the browser's part goes through with the mock
  // in its normal state and only the finish meets the failure.
  for (auto& c : cases) {
    const std::string callback = browse(begin());
    c.arrange();
    const json got = answer("sync.oauth.finish", {{"callback", callback}});
    const std::string message = error_of(got);
    if (c.message.empty())
      EXPECT_FALSE(message.empty()) << got.dump();
    else
      EXPECT_EQ(message, c.message);
    EXPECT_EQ(got["error"].value("code", ""), "sync_error");
    EXPECT_EQ(error_of(answer("sync.oauth.finish", {{"callback", callback}})), "Tarno sign-in expired");
    // Token type and account would carry over into the next case, so both go back to their
    // defaults. Faults are not reset, and the test relies on them not outlasting their case: with
    // the 400 still in force, the second case would never get as far as the token type.
    mock->set_token_type("Bearer");
    mock->set_account({});
  }
  // Nothing was parked or stored by any of them.
  EXPECT_EQ(answer("sync.status")["result"]["status"], "local");
  // A sign-in kept by mistake would give sign_out something to end; this error shows there was
  // none.
  EXPECT_EQ(error_of(answer("sync.oauth.sign_out")), "No Tarno session");
}

TEST_F(CloudTarnod, StatusActivityAndSignOutWithoutSession) {
  json status = answer("sync.status")["result"];
  EXPECT_EQ(status["status"], "local");
  EXPECT_EQ(status["vault"], "absent");
  // The categories are listed even with no account and no replica, so a client can show them
  // before the first sign-in.
  EXPECT_EQ(status["categories"].size(), 6u);
  // "foreground" must be a JSON boolean. The string "yes" counts as missing, and the code is
  // invalid_input, not the sync_error of the sign-in failures.
  json refused = answer("sync.activity", {{"foreground", "yes"}});
  EXPECT_EQ(refused["error"]["code"], "invalid_input");
  EXPECT_EQ(refused["error"]["message"], "Missing sync foreground state");
  EXPECT_EQ(answer("sync.activity", {{"foreground", false}})["result"], true);
  // "recovered" is optional: the call before this one leaves it out and is accepted too.
  EXPECT_EQ(answer("sync.activity", {{"foreground", true}, {"recovered", true}})["result"], true);
  // The confirmation is checked before the session: nobody is signed in here, and still the answer
  // asks for "confirm". Without "detach" the next call gets the session error.
  EXPECT_EQ(error_of(answer("sync.oauth.sign_out", {{"detach", true}})), "Confirm signing out and keeping local data");
  EXPECT_EQ(error_of(answer("sync.oauth.sign_out")), "No Tarno session");
  // A parked enrollment alone is no session.
  answer("sync.oauth.finish", {{"callback", browse(begin())}});
  // A "detach" that is a string does not count as true. Otherwise the answer would be the request
  // for confirmation, as it is above for a real true.
  EXPECT_EQ(error_of(answer("sync.oauth.sign_out", {{"detach", "yes"}})), "No Tarno session");
}

TEST_F(CloudTarnod, StatusAnswersWhileACommandHoldsTheLock) {
  // Keeps the finish waiting for 3 s at the token endpoint. A status that had to wait for it would
  // take nearly that long, well over the 2 s allowed below.
  mock->fault("/oauth/token", {.delay = std::chrono::milliseconds(3000)});
  const std::string callback = browse(begin());
  // The thread uses callback and the fixture by reference, so it has to be joined before either
  // goes away.
  std::thread slow([&] { answer("sync.oauth.finish", {{"callback", callback}}); });
  // Wait until the finish is at the token endpoint.
  tarno::testing::eventually([&] { return !(mock->requests_to("/oauth/token").empty()); });
  // The clock starts only once the mock has seen the token request, so the time measured lies
  // within the delay and not before it.
  const auto start = std::chrono::steady_clock::now();
  json status = answer("sync.status");
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined ahead of the checks, since destroying a std::thread that is still joinable ends the
  // whole process. The time was taken before the join and so leaves out the rest of the delay.
  slow.join();
  EXPECT_EQ(status["result"]["status"], "local");
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST_F(CloudTarnod, PendingSignInIsReportedBoundAndSignedOut) {
  auto [account, tokens] = outside_sign_in();
  // A pending sign-in has two halves: a marker row in the database, with an empty object as data,
  // and the account and tokens as one secret in the keychain. The secret's id is made from the
  // path of the data directory, so the test must pass the same path the daemon uses.
  stop_and([&] {
    sqlite("INSERT INTO metadata(kind, id, data) VALUES('cloud_local','signed_in','{}')");
    // Without with_home the secret would go to the keychain of whoever runs the test, and the
    // daemon, which runs with the fixture's home, would not find it.
    with_home([&] {
      return core::storage::secret_put(core::cloud::oauth::pending_cloud_login_id(data().native()),
                                       core::cloud::oauth::write_login_pair(account, tokens).view())
          .has_value();
    });
  });
  json status = answer("sync.status")["result"];
  EXPECT_EQ(status["status"], "signed_in") << status.dump();
  EXPECT_EQ(status["account_id"], "2f0b3a52-6d0e-4f6c-9f5a-7c1d2e3f4a5b");
  // The profile went in only as part of the planted account, so the daemon must have read it back
  // from the keychain.
  EXPECT_EQ(answer("sync.oauth.bound_profile")["result"]["profile"], profile());
  EXPECT_EQ(answer("sync.oauth.sign_out")["result"], true);
  // Comparing the whole list shows that the refresh token was revoked once and that nothing else
  // was.
  EXPECT_EQ(mock->revoked(), std::vector<std::string>{tokens.refresh});
  // The body is compared as sent, so the token has to be form-encoded here as well; characters
  // such as '/' or '+' would otherwise differ.
  EXPECT_EQ(mock->requests_to("/oauth/revoke").back().body,
            "refresh_token=" + core::cloud::form_encode(tokens.refresh));
  EXPECT_EQ(answer("sync.status")["result"]["status"], "local");
  EXPECT_EQ(error_of(answer("sync.oauth.sign_out")), "No Tarno session");
}

TEST_F(CloudTarnod, ClearLocalDataRevokesAndStillClearsWithTheServiceStopped) {
  auto [account, tokens] = outside_sign_in();
  // A bound replica's tokens beside the pending sign-in: both are revoked.
  auto [bound_account, bound_tokens] = outside_sign_in();
  // The ids are random because nothing here compares them with the mock. The same object is later
  // given to Tokens::load, so it must stay as it was when the tokens were saved.
  core::cloud::Replica replica;
  replica.oauth = bound_account;
  replica.account = core::cloud::Uuid::random();
  replica.generation = core::cloud::Uuid::random();
  replica.epoch = core::cloud::Uuid::random();
  // The store is a local of the lambda and is gone before stop_and launches the daemon again. An
  // ASSERT in here leaves only the lambda; the launch and the rest of the test still run.
  stop_and([&] {
    auto store = core::storage::Store::open(data() / "tarno.sqlite");
    ASSERT_TRUE(store);
    ASSERT_TRUE(core::storage::cloud::write_replica(*store, replica));
    ASSERT_TRUE(with_home([&] { return bound_tokens.save(replica).has_value(); }));
    with_home([&] {
      return core::storage::secret_put(core::cloud::oauth::pending_cloud_login_id(data().native()),
                                       core::cloud::oauth::write_login_pair(account, tokens).view())
          .has_value();
    });
  });
  // The clear runs as a program of its own on the same data, so the daemon is stopped first.
  // reset() empties the optional, which keeps the fixture's destructor from stopping it a second
  // time.
  ASSERT_EQ(daemon->stop(), 0);
  daemon.reset();
  auto opts = cloud_options();
  const auto start = std::chrono::steady_clock::now();
  auto run = tarno::testing::run_program(opts, {"--clear-local-data"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, tarno::testing::scaled(std::chrono::seconds(9)));
  auto revoked = mock->revoked();
  // Which of the two tokens is revoked first is left open, so both lists are sorted before they
  // are compared.
  std::sort(revoked.begin(), revoked.end());
  std::vector<std::string> both{tokens.refresh, bound_tokens.refresh};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(revoked, both);
  // True if either secret survived, the pending sign-in or the replica's tokens, so one check
  // covers both.
  auto left = with_home([&] {
    return core::storage::secret_get(core::cloud::oauth::pending_cloud_login_id(data().native())).has_value() ||
           core::cloud::oauth::Tokens::load(replica).has_value();
  });
  EXPECT_FALSE(left);

  // Again with the service gone: the clear completes all the same.
  auto [account2, tokens2] = outside_sign_in();
  // No daemon is running at this point, so the secret can be planted directly, without stop_and.
  // The sign-in above had to come before mock->stop(), since it needs the service.
  with_home([&] {
    return core::storage::secret_put(core::cloud::oauth::pending_cloud_login_id(data().native()),
                                     core::cloud::oauth::write_login_pair(account2, tokens2).view())
        .has_value();
  });
  mock->stop();
  auto again = tarno::testing::run_program(opts, {"--clear-local-data"});
  // The token could not be revoked this time, yet the exit status must still be 0.
  EXPECT_EQ(again.status, 0) << again.err;
  // Shows that tarnod starts on the cleared data; the fixture's destructor then stops it and
  // checks its exit status.
  launch();
}

// A service that takes the connection and never answers holds the clear
// for the revocation client's 8 s, both revocations together, no longer.
TEST_F(CloudTarnod, ClearLocalDataWaitsForASilentServiceAtMostItsLimit) {
  auto [account, tokens] = outside_sign_in();
  auto [bound_account, bound_tokens] = outside_sign_in();
  core::cloud::Replica replica;
  replica.oauth = bound_account;
  replica.account = core::cloud::Uuid::random();
  replica.generation = core::cloud::Uuid::random();
  replica.epoch = core::cloud::Uuid::random();
  stop_and([&] {
    auto store = core::storage::Store::open(data() / "tarno.sqlite");
    ASSERT_TRUE(store);
    ASSERT_TRUE(core::storage::cloud::write_replica(*store, replica));
    ASSERT_TRUE(with_home([&] { return bound_tokens.save(replica).has_value(); }));
    with_home([&] {
      return core::storage::secret_put(core::cloud::oauth::pending_cloud_login_id(data().native()),
                                       core::cloud::oauth::write_login_pair(account, tokens).view())
          .has_value();
    });
  });
  ASSERT_EQ(daemon->stop(), 0);
  daemon.reset();
  // Set only after both sign-ins are done, and with times at -1 so that it holds for both
  // revocations and not just for the first.
  mock->fault("/oauth/revoke", {.silent = true, .times = -1});
  const auto start = std::chrono::steady_clock::now();
  auto run = tarno::testing::run_program(cloud_options(), {"--clear-local-data"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 0) << run.err;
  // A lower bound just under 8 s shows that the clear really waited. Two waits one after the other
  // would take 16 s, more than the 14 s allowed below when scaled() leaves its 6 s unchanged.
  EXPECT_GE(took, std::chrono::milliseconds(7900));
  // Its 8-second limit and the program's start and end, which a busy
  // machine stretches.
  EXPECT_LT(took, std::chrono::seconds(8) + tarno::testing::scaled(std::chrono::seconds(6)));
  // Both requests reached the service although neither got an answer, so the first did not hold
  // back the second.
  EXPECT_EQ(mock->requests_to("/oauth/revoke").size(), 2u);
  launch();
}

TEST_F(CloudTarnod, PlantedReplicaReconnectsAndSignsOut) {
  auto [account, tokens] = outside_sign_in();
  core::cloud::Replica replica;
  replica.oauth = account;
  replica.account = core::cloud::Uuid::random();
  replica.generation = core::cloud::Uuid::random();
  replica.epoch = core::cloud::Uuid::random();
  replica.cursor = 0;
  // Unlike a pending sign-in, a bound replica is a database record with its tokens saved
  // separately in the keychain; both are needed for the daemon to come up signed in.
  stop_and([&] {
    auto store = core::storage::Store::open(data() / "tarno.sqlite");
    ASSERT_TRUE(store);
    ASSERT_TRUE(core::storage::cloud::write_replica(*store, replica));
    ASSERT_TRUE(with_home([&] { return tokens.save(replica).has_value(); }));
  });
  json status = answer("sync.status")["result"];
  EXPECT_EQ(status["auth"], "quillmark") << status.dump();
  // This is the id the mock's account carries, taken from replica.oauth; replica.account is random
  // and would not match.
  EXPECT_EQ(status["account_id"], "2f0b3a52-6d0e-4f6c-9f5a-7c1d2e3f4a5b");
  EXPECT_EQ(answer("sync.oauth.bound_profile")["result"]["profile"], profile());

  // Only the client id differs from the bound profile, and that is enough for begin to refuse
  // before it hands out a URL.
  json other = profile();
  other["client_id"] = "someone-else";
  EXPECT_EQ(error_of(answer("sync.oauth.begin", {{"profile", other}})),
            "This workspace is bound to a different service");

  // A re-sign-in of the same account reconnects the replica.
  json got = answer("sync.oauth.finish", {{"callback", browse(begin())}});
  // With a replica bound, the finish answers this instead of the preview with a ticket that a
  // first sign-in gets.
  EXPECT_EQ(got["result"], json({{"reconnected", true}})) << got.dump();
  // Read from the keychain as the daemon left it, and kept for two later checks: a refused sign-in
  // must not touch it, and the sign-out must revoke it.
  const std::string second_refresh = [&] {
    auto t = with_home([&] { return core::cloud::oauth::Tokens::load(replica); });
    return t ? t->refresh : std::string();
  }();
  EXPECT_NE(second_refresh, tokens.refresh);

  // Another subject is refused and the stored tokens stay.
  tarno::testing::MockAccount stranger;
  // Everything but the subject is as in the default account, so the subject alone decides that
  // this is someone else.
  stranger.subject = "https://accounts.test#user-2";
  mock->set_account(stranger);
  EXPECT_EQ(error_of(answer("sync.oauth.finish", {{"callback", browse(begin())}})),
            "This workspace is bound to a different account");
  EXPECT_EQ(with_home([&] { return core::cloud::oauth::Tokens::load(replica); })->refresh, second_refresh);
  mock->set_account({});

  // Signing out and keeping the replica.
  EXPECT_EQ(answer("sync.oauth.sign_out")["result"], true);
  // The replica is kept, so the status asks for a new sign-in instead of falling back to "local",
  // and the bound profile is still known.
  EXPECT_EQ(answer("sync.status")["result"]["status"], "reauth_required");
  EXPECT_EQ(answer("sync.oauth.bound_profile")["result"]["profile"], profile());
  // Only the last revocation is compared, so this says nothing about what was revoked earlier, for
  // instance for the refused account.
  EXPECT_EQ(mock->revoked().back(), second_refresh);
  EXPECT_FALSE(with_home([&] { return core::cloud::oauth::Tokens::load(replica).has_value(); }));

  // Back in, then detached: the replica goes, the local data stay.
  EXPECT_EQ(answer("sync.oauth.finish", {{"callback", browse(begin())}})["result"], json({{"reconnected", true}}));
  // The refusal leaves the session as it was: the same request with "confirm" succeeds right after
  // it.
  EXPECT_EQ(error_of(answer("sync.oauth.sign_out", {{"detach", true}})), "Confirm signing out and keeping local data");
  EXPECT_EQ(answer("sync.oauth.sign_out", {{"detach", true}, {"confirm", true}})["result"], true);
  EXPECT_EQ(answer("sync.status")["result"]["status"], "local");
  EXPECT_EQ(answer("sync.oauth.bound_profile")["result"], json({{"profile", nullptr}}));
  // The sqlite helper returns the output with its line end, hence the "\n" in the expected text.
  EXPECT_EQ(sqlite("SELECT count(*) FROM metadata WHERE kind='sync_state'"), "0\n");
}

// A detach of a replica holding synced credentials, with the vault locked
// and no key remembered, unlocks with "vault_password": none or a wrong one
// fails and leaves the replica bound; the right one turns the sealed
// secret back into a keychain item.
TEST_F(CloudTarnod, DetachWithSyncedCredentialsUnlocksWithTheVaultPassword) {
  auto [account, tokens] = outside_sign_in();
  const std::string password = "correct horse battery staple";
  // The key that seals the credential. It stays in this test and is never given to the daemon,
  // which can get it only by opening the vault with the password.
  auto key = core::cloud::random_bytes<32>();
  ASSERT_TRUE(key);
  core::cloud::Replica replica;
  replica.oauth = account;
  replica.account = core::cloud::Uuid::random();
  replica.generation = core::cloud::Uuid::random();
  replica.epoch = core::cloud::Uuid::random();
  core::cloud::VaultFormat format;
  // The generation goes into the sealing of the vault, so it has to be set before this call and
  // must not change afterwards.
  auto vault = core::cloud::seal_vault(password, replica.generation, *key, format);
  ASSERT_TRUE(vault) << vault.error();
  replica.vault = *vault;
  replica.vault_version = 1;
  // The item's id is sealed in as associated data, so the envelope opens only for this kind and
  // name. "ident-1" must therefore match the row stored below and the keychain item read at the
  // end.
  const auto item = core::cloud::item_id("identities", "ident-1");
  auto sealed =
      core::cloud::Envelope::seal_with_aad(*key, tarno::ByteView(item.bytes.data(), item.bytes.size()), "hunter2");
  ASSERT_TRUE(sealed) << sealed.error();
  stop_and([&] {
    auto store = core::storage::Store::open(data() / "tarno.sqlite");
    ASSERT_TRUE(store);
    ASSERT_TRUE(core::storage::cloud::write_replica(*store, replica));
    ASSERT_TRUE(store->put("sync_secrets", "ident-1", *sealed));
    ASSERT_TRUE(with_home([&] { return tokens.save(replica).has_value(); }));
  });
  // The status announces the need beforehand, so a client can ask for the password before it tries
  // to detach.
  EXPECT_EQ(answer("sync.status")["result"]["sign_out_requires_vault_password"], true);
  const json detach = {{"detach", true}, {"confirm", true}};
  const std::string missing = error_of(answer("sync.oauth.sign_out", detach));
  // Only the name of the parameter is looked for; the rest of the message is free to change.
  EXPECT_NE(missing.find("vault_password"), std::string::npos) << missing;
  json wrong = detach;
  wrong["vault_password"] = "not the password at all";
  const std::string refused = error_of(answer("sync.oauth.sign_out", wrong));
  EXPECT_EQ(refused, "Could not unlock the Tarno vault");
  EXPECT_EQ(answer("sync.status")["result"]["auth"], "quillmark");
  // The sealed row is still there after two failed tries, which is what lets the right password
  // succeed afterwards.
  EXPECT_EQ(sqlite("SELECT count(*) FROM metadata WHERE kind='sync_secrets'"), "1\n");

  json right = detach;
  right["vault_password"] = password;
  EXPECT_EQ(answer("sync.oauth.sign_out", right)["result"], true);
  EXPECT_EQ(answer("sync.status")["result"]["status"], "local");
  EXPECT_EQ(sqlite("SELECT count(*) FROM metadata WHERE kind IN ('sync_secrets','sync_state')"), "0\n");
  // The secret is copied into a string inside the lambda, because its view would not outlive it.
  // The return type is spelled out, and an empty string stands for no such item.
  auto restored = with_home([&]() -> std::string {
    auto secret = core::storage::secret_get("ident-1");
    return secret ? std::string(secret->view()) : std::string();
  });
  EXPECT_EQ(restored, "hunter2");
  EXPECT_FALSE(with_home([&] { return core::cloud::oauth::Tokens::load(replica).has_value(); }));
  // The revocation may reach the mock after the sign-out has been answered, so the test waits for
  // it before comparing the list.
  tarno::testing::eventually([&] { return !(mock->revoked().empty()); });
  EXPECT_EQ(mock->revoked(), std::vector<std::string>{tokens.refresh});
}

}  // namespace
}  // namespace tarno::daemon::testing
