// The account profile, conflict resolution and category commands through
// the real tarnod against the mock cloud service: a replica or a pending
// sign-in planted with tokens the mock issued, the profile's codes, its
// picture bounds and stored copy, the security page, and the commands that
// settle conflicts and switch categories on a planted replica.
#include <gtest/gtest.h>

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
#include "tarno/core/cloud/store.hpp"
#include "tarno/core/storage/known_hosts.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/write.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/testing/mock_cloud.hpp"
#include "tarno/testing/mock_cloud_profile.hpp"
#include "tarno/testing/test_ca.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::MockCloud;
using tarno::testing::MockProfile;
namespace cloud = core::cloud;
namespace kh = core::storage::known_hosts;

// The account id that params() sends. It has to equal the id in the mock's profile answers,
// because a get whose answer carries another id ends in profile_denied.
constexpr const char* kAccount = "2f0b3a52-6d0e-4f6c-9f5a-7c1d2e3f4a5b";

// Fixture for commands that need an account in place. A test plants either a full replica or a
// bare pending sign-in, then talks to the restarted tarnod. The members here are the test's own
// copies and do not follow what tarnod writes later, so tests read its state back through
// sqlite().
class CloudCommands : public CloudTarnodTest {
 protected:
  // A fixed vault key, shared by both sides: plant_replica stores it in the keychain, and
  // ResolveAHostKeyConflict seals its envelope with it, so tarnod can open that envelope.
  void before_launch() override { key.bytes.fill(5); }
  // The error code, or "ok" for a result.
  std::string code_of(const json& got) {
    // The presence of the field decides, not its value, so a result of null or false also counts
    // as "ok".
    if (got.contains("result")) return "ok";
    EXPECT_TRUE(got.contains("error")) << got.dump();
    return got["error"].value("code", "");
  }
  std::string message_of(const json& got) { return error_of(got); }
  // A paused replica bound to the mock's account, its tokens and vault key
  // in the keychain; `arrange` adds rows while tarnod is stopped.
  void plant_replica(std::function<void(core::storage::Store&)> arrange = {}) {
    // The sign-in yields the account and tokens first; the replica needs the account, and the
    // keychain entries below are saved for that finished replica.
    auto [account, tokens] = outside_sign_in();
    replica.oauth = account;
    replica.account = cloud::Uuid::random();
    replica.generation = cloud::Uuid::random();
    replica.epoch = cloud::Uuid::random();
    replica.cursor = 0;
    // Paused, so that conflicts and pending mutations put in by arrange are still there when a
    // test's command looks at them.
    replica.paused = true;
    // The test opens the database file itself here, which is why tarnod must be down. A failing
    // ASSERT inside the lambda leaves the lambda only; the test body carries on after it.
    stop_and([&, tokens = tokens] {
      auto store = core::storage::Store::open(data() / "tarno.sqlite");
      ASSERT_TRUE(store);
      // Has to run before write_replica: the callbacks also fill in replica.base,
      // replica.conflicts and replica.pending, and changes made after the write would never reach
      // the database.
      if (arrange) arrange(*store);
      ASSERT_TRUE(core::storage::cloud::write_replica(*store, replica));
      ASSERT_TRUE(with_home([&] { return tokens.save(replica).has_value(); }));
      ASSERT_TRUE(with_home([&] { return store->set_cloud_key(replica, key, true).has_value(); }));
    });
  }
  // Leaves a sign-in without a replica: a signed_in marker row in the database and the login pair
  // in the keychain, under an id derived from the data directory. tarnod must look in the same
  // directory to find the pair.
  void plant_pending_sign_in() {
    auto [account, tokens] = outside_sign_in();
    stop_and([&] {
      sqlite("INSERT INTO metadata(kind, id, data) VALUES('cloud_local','signed_in','{}')");
      with_home([&] {
        return core::storage::secret_put(cloud::oauth::pending_cloud_login_id(data().native()),
                                         cloud::oauth::write_login_pair(account, tokens).view())
            .has_value();
      });
    });
  }
  json params(json extra = json::object()) {
    json p = {{"account_id", kAccount}};
    // update() overwrites equal keys, so a test can pass its own account_id in extra and replace
    // the default one.
    p.update(extra);
    return p;
  }
  std::string stored_copy() {
    // The output ends in a newline when the row exists and is an empty string when it does not, so
    // comparing with "" tests that the copy is gone.
    return sqlite("SELECT data FROM metadata WHERE kind='cloud_local' AND id='account_profile'");
  }

  // Filled by plant_replica and open to changes from its arrange callback. Editing it after
  // planting has no effect on tarnod.
  cloud::Replica replica;
  cloud::Key key;
};

// ---- The account profile ----

TEST_F(CloudCommands, ProfileWithoutAnyAccountIsUnavailable) {
  for (const char* method : {"sync.profile.get", "sync.profile.save", "sync.profile.avatar.set",
                             "sync.profile.avatar.remove", "sync.profile.security"}) {
    // Save gets no edit here and avatar.set no picture, yet both answer profile_unavailable: the
    // missing account is noticed before those fields are.
    const json got = answer(method, params({{"revision", 1}}));
    EXPECT_EQ(code_of(got), "profile_unavailable") << method;
    EXPECT_EQ(message_of(got), "Tarno account profile request failed");
    EXPECT_FALSE(got["error"].contains("data") && !got["error"]["data"].is_null()) << got.dump();
  }
  // The account_id is checked earlier still. Without it the code is invalid_profile, although
  // there is no account either.
  EXPECT_EQ(code_of(answer("sync.profile.get", json::object())), "invalid_profile");
  EXPECT_TRUE(mock->requests_to("/v2/me/profile").empty());
}

// The steps share one profile and depend on its revision: it starts at 1, the save of "Ada" raises
// it to 2, and the refused saves after that leave it at 2. A new successful change in between
// would shift the numbers that follow.
TEST_F(CloudCommands, ProfileReadsChangesAndKeepsTheStoredCopy) {
  plant_replica();
  // Malformed params and another account fail before any request.
  EXPECT_EQ(code_of(answer("sync.profile.get", json::object())), "invalid_profile");
  EXPECT_EQ(code_of(answer("sync.profile.get", {{"account_id", "not-a-uuid"}})), "invalid_profile");
  // A well-formed id that is not the replica's account gets the same code as having no account,
  // not invalid_profile.
  EXPECT_EQ(code_of(answer("sync.profile.get", {{"account_id", "8a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}})),
            "profile_unavailable");
  EXPECT_TRUE(mock->requests_to("/v2/me/profile").empty());

  json got = answer("sync.profile.get", params());
  ASSERT_EQ(code_of(got), "ok") << got.dump();
  // The whole object is compared, so a field added to the answer fails here until it is listed.
  EXPECT_EQ(got["result"], json({{"account_id", kAccount},
                                 {"revision", 1},
                                 {"display_name", "Test User"},
                                 {"handle", "tester"},
                                 {"avatar_id", nullptr},
                                 {"avatar", nullptr},
                                 {"offline", false}}));
  const auto gets = mock->requests_to("/v2/me/profile");
  // Exactly one request shows that the three refused reads above were settled inside tarnod.
  ASSERT_EQ(gets.size(), 1u);
  // requests_to matches a part of the path; the full path also carries the /sync prefix.
  EXPECT_EQ(gets[0].path, "/sync/v2/me/profile");
  // rfind with position 0 can match at the start only, so a result of 0 means the header begins
  // with "Bearer ".
  EXPECT_EQ(gets[0].header("Authorization")->rfind("Bearer ", 0), 0u);
  EXPECT_FALSE(gets[0].header("if-match"));
  // This compares text, not parsed JSON. Changing the field order or the spacing of the stored
  // form breaks it even when the values stay the same. The last newline comes from the sqlite
  // output.
  EXPECT_EQ(stored_copy(), std::string(R"({"account_id":")") + kAccount +
                               R"(","revision":1,"display_name":"Test User","handle":"tester",)"
                               R"("avatar_id":null,"avatar":null,"offline":false})"
                               "\n");

  // A save needs a revision of at least 1.
  for (const json& revision : {json(), json(0), json(-1), json("1"), json(1.5)}) {
    json p = params({{"edit", {{"display_name", "Ada"}}}});
    // The null entry leaves the field out, so the loop covers a missing revision as well as 0, -1,
    // the string "1" and the fraction 1.5.
    if (!revision.is_null()) p["revision"] = revision;
    EXPECT_EQ(code_of(answer("sync.profile.save", p)), "invalid_profile") << revision.dump();
  }
  got = answer("sync.profile.save", params({{"revision", 1}, {"edit", {{"display_name", "Ada"}}}}));
  ASSERT_EQ(code_of(got), "ok") << got.dump();
  EXPECT_EQ(got["result"]["revision"], 2);
  EXPECT_EQ(got["result"]["display_name"], "Ada");
  auto patch = mock->requests_to("/v2/me/profile").back();
  EXPECT_EQ(patch.method, "PATCH");
  // The revision travels as a quoted entity tag: revision 1 becomes "1" with the quotes as part of
  // the header value. The answer then carries revision 2.
  EXPECT_EQ(patch.header("if-match"), "\"1\"");
  // The body holds the edited field alone; the account id and the revision stay out of it.
  EXPECT_EQ(json::parse(patch.body), json({{"display_name", "Ada"}}));

  // A stale revision: the digits between quotes, and the copy stays.
  const std::string before = stored_copy();
  // The profile is at revision 2, so 12 cannot match. Two digits also show that the whole number
  // is written between the quotes.
  got = answer("sync.profile.save", params({{"revision", 12}, {"edit", {{"display_name", "Bo"}}}}));
  EXPECT_EQ(code_of(got), "profile_revision_mismatch");
  EXPECT_EQ(mock->requests_to("/v2/me/profile").back().header("if-match"), "\"12\"");
  EXPECT_EQ(stored_copy(), before);

  // The service's refusals.
  mock->profile().take_handle("taken_one");
  // Revision 2 is still current because the stale save changed nothing, so the handle is the
  // reason for this refusal.
  EXPECT_EQ(code_of(answer("sync.profile.save", params({{"revision", 2}, {"edit", {{"handle", "taken_one"}}}}))),
            "handle_taken");
  mock->profile().set_cooldown(true);
  EXPECT_EQ(code_of(answer("sync.profile.save", params({{"revision", 2}, {"edit", {{"handle", "fresh_one"}}}}))),
            "handle_cooldown");
  mock->profile().set_cooldown(false);
  mock->fault("/v2/me/profile", {.status = 409});
  EXPECT_EQ(code_of(answer("sync.profile.save", params({{"revision", 2}, {"edit", {{"handle", "fresh_one"}}}}))),
            "profile_unavailable");
  // A display name that is not a string is a fault in the params, so it gets invalid_profile and
  // not one of the service's codes.
  EXPECT_EQ(code_of(answer("sync.profile.save", params({{"revision", 2}, {"edit", {{"display_name", 5}}}}))),
            "invalid_profile");
  for (unsigned status : {401u, 403u}) {
    // A fault without times covers one request. A second try after the 401 would therefore
    // succeed, and profile_denied shows that tarnod makes none.
    mock->fault("/v2/me/profile", {.status = status});
    EXPECT_EQ(code_of(answer("sync.profile.get", params())), "profile_denied") << status;
  }
  // An answer for another account is refused and stores nothing.
  mock->profile().answer_for("8a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  // The request itself succeeds here; the account id inside the answer is what gets it refused,
  // before the stored copy is replaced.
  EXPECT_EQ(code_of(answer("sync.profile.get", params())), "profile_denied");
  EXPECT_EQ(stored_copy(), before);
  mock->profile().answer_for(std::nullopt);

  // An unknown method is refused once the connection is open.
  EXPECT_EQ(code_of(answer("sync.profile.rename", params())), "invalid_profile");

  // The service unreachable: the read answers the copy, offline; a change fails.
  mock->fault("/v2/me/profile", {.drop = true, .times = -1});
  got = answer("sync.profile.get", params());
  ASSERT_EQ(code_of(got), "ok") << got.dump();
  // The flag is set on the answer alone. The stored text still says offline false, as the
  // comparison with before at the end of the test shows.
  EXPECT_EQ(got["result"]["offline"], true);
  EXPECT_EQ(got["result"]["display_name"], "Ada");
  EXPECT_EQ(code_of(answer("sync.profile.save", params({{"revision", 2}, {"edit", json::object()}}))),
            "profile_unavailable");
  EXPECT_EQ(stored_copy(), before);
}

// Two different limits are at work: 2,097,152 bytes for a picture sent to the service and 262,144
// bytes for one fetched back. Each accepted picture raises the revision by one, which the later
// calls count on.
TEST_F(CloudCommands, ProfilePictureBoundsAndReuse) {
  plant_replica();
  // 2 MiB travel; the answer's picture is then too large to fetch back.
  const std::string two_mib(2'097'152, 'p');
  const std::string text = text::base64::encode(two_mib);
  // Base64 turns each started group of 3 bytes into 4 characters: 2,097,152 bytes make 699,051
  // groups, the last with 2 bytes and one pad, hence 2,796,204 characters.
  ASSERT_EQ(text.size(), 2'796'204u);
  json got = answer("sync.profile.avatar.set", params({{"revision", 1}, {"avatar", text}}));
  ASSERT_EQ(code_of(got), "ok") << got.dump();
  EXPECT_EQ(mock->profile().picture().size(), two_mib.size());
  EXPECT_EQ(got["result"]["avatar_id"], *mock->profile().avatar_id());
  // The id is set while the picture is null: the upload worked, but the 2 MiB picture is over the
  // limit for fetching back. Callers must expect this pair.
  EXPECT_TRUE(got["result"]["avatar"].is_null());
  auto put = mock->requests_to("/v2/me/avatar");
  ASSERT_FALSE(put.empty());
  // front() and not back(), because tarnod may follow the upload with a GET of the same path.
  EXPECT_EQ(put.front().method, "PUT");
  EXPECT_EQ(put.front().header("if-match"), "\"1\"");
  EXPECT_FALSE(put.front().header("Content-Type"));
  // One byte more, a missing pad, no picture at all.
  for (const json& bad : {json(text::base64::encode(two_mib + "p")), json("QUI"), json(), json(7)}) {
    // One byte more fills the last group of 3, so the text is again 2,796,204 characters, now
    // without a pad. Its length cannot tell the two apart; the decoded size has to be checked.
    // "QUI" has 3 characters where base64 needs a multiple of 4.
    json p = params({{"revision", 2}});
    if (!bad.is_null()) p["avatar"] = bad;
    EXPECT_EQ(code_of(answer("sync.profile.avatar.set", p)), "invalid_profile") << bad.dump().substr(0, 20);
  }

  // A small picture comes back and is reused while its id stays.
  const std::string small(1000, 'q');
  // Still revision 2: the first upload raised it from 1, and the four refused ones did not count.
  got = answer("sync.profile.avatar.set", params({{"revision", 2}, {"avatar", text::base64::encode(small)}}));
  ASSERT_EQ(code_of(got), "ok") << got.dump();
  EXPECT_EQ(got["result"]["avatar"], text::base64::encode(small));
  // Uploads, removals and downloads share this path, so the method has to be checked to count the
  // downloads. The comparison adds 0 or 1.
  const auto fetches = [&] {
    std::size_t n = 0;
    for (const auto& r : mock->requests_to("/v2/me/avatar")) n += r.method == "GET";
    return n;
  };
  const std::size_t fetched = fetches();
  got = answer("sync.profile.get", params());
  EXPECT_EQ(got["result"]["avatar"], text::base64::encode(small));
  // An equal count means the picture in the last answer came from the stored copy and not from a
  // new download.
  EXPECT_EQ(fetches(), fetched);

  // Download answers that are not used leave the picture out; a later read
  // tries again.
  struct Case {
    // Each arrange spoils the mock's next downloads in one way and stays in force until the loop
    // resets it. The size case pads the 1,000 bytes with 261,145 more, one byte over the limit.
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"no etag", [&] { mock->profile().set_avatar_etag(MockProfile::Etag::missing); }},
      {"unquoted etag", [&] { mock->profile().set_avatar_etag(MockProfile::Etag::unquoted); }},
      {"262,145 bytes", [&] { mock->profile().set_avatar_padding(262'145 - small.size()); }},
  };
  // Two uploads have succeeded so far, 1 to 2 and 2 to 3. The loop's three uploads take it to 6.
  std::int64_t revision = 3;
  for (const auto& c : cases) {
    c.arrange();
    got = answer("sync.profile.avatar.set", params({{"revision", revision}, {"avatar", text::base64::encode(small)}}));
    ASSERT_EQ(code_of(got), "ok") << c.name << got.dump();
    EXPECT_TRUE(got["result"]["avatar"].is_null()) << c.name;
    ++revision;
    // Both settings go back to normal before the read below; otherwise its download would be
    // turned down for the same reason.
    mock->profile().set_avatar_etag(MockProfile::Etag::exact);
    mock->profile().set_avatar_padding(0);
    const std::size_t before = fetches();
    got = answer("sync.profile.get", params());
    EXPECT_EQ(got["result"]["avatar"], text::base64::encode(small)) << c.name;
    // Exactly one more download: a picture that was left out is not remembered as absent, so the
    // next read fetches it.
    EXPECT_EQ(fetches(), before + 1) << c.name;
  }
  // 262,144 bytes are still taken.
  mock->profile().set_avatar_padding(262'144 - small.size());
  // 1,000 bytes plus 261,144 of padding is exactly 262,144, so the limit itself is included.
  got = answer("sync.profile.avatar.set", params({{"revision", revision}, {"avatar", text::base64::encode(small)}}));
  EXPECT_FALSE(got["result"]["avatar"].is_null());
  ++revision;
  mock->profile().set_avatar_padding(0);

  got = answer("sync.profile.avatar.remove", params({{"revision", revision}}));
  ASSERT_EQ(code_of(got), "ok") << got.dump();
  EXPECT_TRUE(got["result"]["avatar_id"].is_null());
  EXPECT_TRUE(got["result"]["avatar"].is_null());
  EXPECT_EQ(mock->requests_to("/v2/me/avatar").back().method, "DELETE");
  // Removal needs a revision just as saving does; params() alone has none.
  EXPECT_EQ(code_of(answer("sync.profile.avatar.remove", params())), "invalid_profile");
}

TEST_F(CloudCommands, ProfileSecurityPage) {
  plant_replica();
  json got = answer("sync.profile.security", params());
  ASSERT_EQ(code_of(got), "ok") << got.dump();
  EXPECT_EQ(got["result"]["url"].get<std::string>().rfind(mock->base() + "/account/security/start?launch=", 0), 0u)
      << got.dump();
  const auto launches = mock->requests_to("/account/security/launch");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].method, "POST");
  // The POST has no body but still states a length of 0.
  EXPECT_EQ(launches[0].header("content-length"), "0");
  EXPECT_EQ(launches[0].header("Authorization")->rfind("Bearer ", 0), 0u);
  EXPECT_FALSE(launches[0].header("x-tarno-device"));
  const std::string port = std::to_string(mock->port());
  // The addresses vary the host, the scheme, the end of the path and the user part in turn. tarnod
  // hands none of them on to the caller.
  for (const std::string& bad :
       {"https://127.0.0.1:" + port + "/account/security/start", "http://localhost:" + port + "/account/security/start",
        mock->base() + "/account/security/start/", "https://user@localhost:" + port + "/account/security/start"}) {
    mock->profile().set_security_url(bad);
    EXPECT_EQ(code_of(answer("sync.profile.security", params())), "profile_unavailable") << bad;
  }
  // Back to the mock's own address, so that the 500 is the one cause of the next refusal.
  mock->profile().set_security_url(std::nullopt);
  mock->fault("/account/security/launch", {.status = 500});
  EXPECT_EQ(code_of(answer("sync.profile.security", params())), "profile_unavailable");
}

// A service that reports the device removed signs it out; the replica
// then reports "device_removed" and the stored copy is gone.
TEST_F(CloudCommands, ProfileRemovedDeviceSignsOut) {
  plant_replica();
  ASSERT_EQ(code_of(answer("sync.profile.get", params())), "ok");
  // The copy must exist at this point, or finding it empty after the 423 would prove nothing.
  ASSERT_NE(stored_copy(), "");
  mock->fault("/v2/me/profile", {.status = 423});
  EXPECT_EQ(code_of(answer("sync.profile.get", params())), "profile_signed_out");
  EXPECT_EQ(answer("sync.status")["result"]["status"], "device_removed");
  EXPECT_EQ(stored_copy(), "");
  // The 423 was used up by the read before, so the service would answer again. The refusal now
  // comes from tarnod having no account left.
  EXPECT_EQ(code_of(answer("sync.profile.get", params())), "profile_unavailable");
}

// The same reads work with a login pair and no replica. The first read has to succeed, since it
// stores the copy that the 503 step answers from.
TEST_F(CloudCommands, ProfileOfThePendingSignIn) {
  plant_pending_sign_in();
  json got = answer("sync.profile.get", params());
  ASSERT_EQ(code_of(got), "ok") << got.dump();
  EXPECT_EQ(got["result"]["handle"], "tester");
  EXPECT_EQ(mock->requests_to("/v2/me/profile").back().path, "/sync/v2/me/profile");
  // A failing service: the copy answers; 423 forgets the sign-in and the copy.
  mock->fault("/v2/me/profile", {.status = 503});
  EXPECT_EQ(answer("sync.profile.get", params())["result"]["offline"], true);
  mock->fault("/v2/me/profile", {.status = 423});
  EXPECT_EQ(code_of(answer("sync.profile.get", params())), "profile_signed_out");
  // Without a replica there is nothing to mark as removed, so the status falls back to "local"
  // instead of "device_removed".
  EXPECT_EQ(answer("sync.status")["result"]["status"], "local");
  EXPECT_EQ(stored_copy(), "");
}

// Tokens that can no longer be refreshed put the replica in
// "reauth_required"; the read then answers "profile_signed_out" even with a
// stored copy.
TEST_F(CloudCommands, ProfileUnderReauthRequiredIsSignedOut) {
  // Must come before plant_replica, which signs in and thereby gets its tokens with this lifetime.
  mock->set_expires_in(5);
  plant_replica();
  // The first read refreshes the short-lived tokens and stores the copy.
  ASSERT_EQ(code_of(answer("sync.profile.get", params())), "ok");
  mock->fault("/oauth/token", {.status = 400, .times = -1});
  EXPECT_EQ(code_of(answer("sync.profile.get", params())), "profile_signed_out");
  EXPECT_EQ(answer("sync.status")["result"]["status"], "reauth_required");
  // Unlike the sign-out after a 423, this state keeps the copy, so the refusal above is not for
  // want of one.
  EXPECT_NE(stored_copy(), "");
}

// A profile request holds the command lock for its network wait; the
// status poll does not wait for it, a second profile command does.
TEST_F(CloudCommands, ProfileRunsUnderTheCommandLock) {
  plant_replica();
  mock->fault("/v2/me/profile", {.delay = std::chrono::milliseconds(2500)});
  const auto start = std::chrono::steady_clock::now();
  std::thread slow([&] { EXPECT_EQ(code_of(answer("sync.profile.get", params())), "ok"); });
  // Waits until the slow request has reached the mock. Polling earlier could find the command lock
  // still free and prove nothing.
  tarno::testing::eventually([&] { return !(mock->requests_to("/v2/me/profile").empty()); });
  const auto polled = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of(answer("sync.status")), "ok");
  // The delayed answer takes 2,500 ms, so a poll that waited for the lock would normally exceed
  // the 2,000 ms allowed here.
  EXPECT_LT(std::chrono::steady_clock::now() - polled, std::chrono::milliseconds(2000));
  EXPECT_EQ(code_of(answer("sync.profile.get", params())), "ok");
  // The delay applies to the first request alone. The second read would return quickly by itself,
  // so reaching 2,500 ms from the start shows that it waited for the first.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  // The thread uses the fixture, so it must end before the test does; joining here also completes
  // the first read before the count.
  slow.join();
  EXPECT_EQ(mock->requests_to("/v2/me/profile").size(), 2u);
}

// A stored copy of another account is never answered, not even offline.
TEST_F(CloudCommands, StoredCopyOfAnotherAccountIsNone) {
  plant_replica([](core::storage::Store& store) {
    ASSERT_TRUE(store.put_text("cloud_local", "account_profile",
                               R"({"account_id":"8a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","revision":9,)"
                               R"("display_name":"Other","handle":"other","avatar_id":null,"avatar":null,)"
                               R"("offline":false})"));
  });
  mock->fault("/v2/me/profile", {.status = 503});
  EXPECT_EQ(code_of(answer("sync.profile.get", params())), "profile_unavailable");
  // The 503 is spent, so this read reaches the service. Revision 1 is the mock's profile; the
  // planted copy would have given 9.
  json got = answer("sync.profile.get", params());
  ASSERT_EQ(code_of(got), "ok");
  EXPECT_EQ(got["result"]["revision"], 1);
}

// ---- Conflicts ----

json host_value(const std::string& id, const std::string& address) {
  return {{"id", id}, {"name", id}, {"address", address}, {"username", "u"}, {"auth", "password"}};
}

// Builds a hosts item the way a replica holds it. The short literal is read into a HostProfile and
// written back, so the payload has the form that type writes.
json host_item(const std::string& id, const std::string& address) {
  auto host = tarno::json::read<protocol::HostProfile>(host_value(id, address));
  EXPECT_TRUE(host) << host.error();
  return tarno::json::to_value(cloud::Item{"hosts", id, tarno::json::to_value(*host), std::nullopt});
}

TEST_F(CloudCommands, ResolveConflicts) {
  const auto id = cloud::item_id("hosts", "h1");
  const json one = {{"conflicts", {{{"id", id.text()}, {"version", 5}}}}, {"choice", "remote"}};
  EXPECT_EQ(message_of(answer("sync.resolve_batch", one)), "Sync has not been enabled");
  // Plants a three-way conflict on one host: the local row says mine.example, the last common
  // version 3 said base.example, and the cloud's version 5 says cloud.example.
  plant_replica([&](core::storage::Store& store) {
    ASSERT_TRUE(store.put_text("hosts", "h1", host_value("h1", "mine.example").dump()));
    replica.base[id] = cloud::Change{id, 3, host_item("h1", "base.example")};
    replica.conflicts[id] = cloud::PendingConflict{cloud::Change{id, 5, host_item("h1", "cloud.example")}};
  });
  // The refusals leave the conflict as it was, so one planted replica serves the whole table. An
  // empty message means that some text must come back, whatever it is. A selection in a batch may
  // be an object or an [id, version] pair.
  struct Case {
    const char* method;
    json params;
    std::string message;
  } refused[] = {
      {"sync.resolve_batch",
       {{"conflicts", json::array()}, {"choice", "local"}},
       "Select conflicts and review their current versions"},
      {"sync.resolve_batch",
       {{"conflicts", {{{"id", id.text()}, {"version", nullptr}}}}, {"choice", "local"}},
       "Select conflicts and review their current versions"},
      {"sync.resolve",
       {{"id", id.text()}, {"version", 4}, {"choice", "remote"}},
       "The conflict changed. Review the latest versions."},
      {"sync.resolve_batch",
       {{"conflicts", json::array({json::array({id.text(), 5}), json::array({id.text(), 5})})}, {"choice", "remote"}},
       "Duplicate conflict selection"},
      {"sync.resolve", {{"id", "not-a-uuid"}, {"choice", "remote"}}, ""},
      {"sync.resolve", {{"id", id.text()}, {"choice", "neither"}}, ""},
      {"sync.resolve", {{"choice", "local"}}, "Missing field: id"},
  };
  for (const auto& c : refused) {
    const json got = answer(c.method, c.params);
    EXPECT_EQ(code_of(got), "sync_error") << c.params.dump();
    if (c.message.empty())
      EXPECT_FALSE(message_of(got).empty());
    else
      EXPECT_EQ(message_of(got), c.message) << c.params.dump();
  }
  EXPECT_NE(message_of(answer("sync.resolve", {{"id", id.text()}, {"choice", "neither"}})).find("unknown variant"),
            std::string::npos);
  // After all the refusals the local host is untouched, including after those that chose "remote".
  EXPECT_EQ(sqlite("SELECT json_extract(data, '$.address') FROM metadata WHERE kind='hosts' AND id='h1'"),
            "mine.example\n");

  // A float version counts as none, so the single form reaches the step.
  json got = answer("sync.resolve", {{"id", id.text()}, {"version", 5.0}, {"choice", "remote"}});
  ASSERT_EQ(code_of(got), "ok") << got.dump();
  EXPECT_EQ(sqlite("SELECT json_extract(data, '$.address') FROM metadata WHERE kind='hosts' AND id='h1'"),
            "cloud.example\n");
  // Settling also moves the base from version 3 to 5 and removes the conflict. sqlite joins the
  // two columns with a bar.
  EXPECT_EQ(sqlite("SELECT json_extract(data, '$.base.\"" + id.text() +
                   "\".version'), json_extract(data, '$.conflicts') FROM metadata WHERE kind='sync_state'"),
            "5|{}\n");
  // The version is the one that was just settled, so the missing conflict is the reason for this
  // message and not a stale version.
  EXPECT_EQ(message_of(answer("sync.resolve_batch",
                              {{"conflicts", json::array({json::array({id.text(), 5})})}, {"choice", "local"}})),
            "Conflict no longer exists");
}

// Makes a well-formed fingerprint: 43 characters are the unpadded base64 of 32 bytes. They hold
// 258 bits for 256 bits of data, and the final "A" keeps the two spare bits zero for any c.
std::string fp(char c) { return "SHA256:" + std::string(42, c) + "A"; }

TEST_F(CloudCommands, ResolveAHostKeyConflict) {
  // Both pins share this scope and so the same item id; they differ in the fingerprint alone,
  // which is what makes them one conflict.
  const kh::Scope scope{kh::Endpoint::make("server.example", 22), {}, std::nullopt};
  const kh::Pin local{scope, fp('a'), "ssh-ed25519"};
  const kh::Pin remote{scope, fp('b'), "ssh-ed25519"};
  const auto id = cloud::item_id("known_hosts", scope.id());
  plant_replica([&](core::storage::Store& store) {
    ASSERT_TRUE(store.put_text("known_hosts", scope.id(), tarno::json::write(local)));
    // The item's id is bound in as associated data, so the envelope opens only together with that
    // id. Sealing with another id would make the remote pin unreadable.
    auto sealed =
        cloud::Envelope::seal_with_aad(key, ByteView(id.bytes.data(), id.bytes.size()), tarno::json::write(remote));
    ASSERT_TRUE(sealed);
    // The plain payload is null; the pin travels in the envelope alone.
    const json item = tarno::json::to_value(cloud::Item{"known_hosts", scope.id(), json(), *sealed});
    replica.known_hosts_enabled = true;
    replica.known_hosts_supported = true;
    replica.conflicts[id] = cloud::PendingConflict{cloud::Change{id, 7, item}};
  });
  // The general form refuses host keys.
  EXPECT_EQ(message_of(answer("sync.resolve", {{"id", id.text()}, {"choice", "remote"}})),
            "Review host fingerprints in Known Hosts");
  // The record is chosen by naming its fingerprint, not "local" or "remote". This one is well
  // formed but belongs to neither pin.
  EXPECT_EQ(message_of(answer("sync.known_hosts.resolve", {{"id", id.text()}, {"fingerprint", fp('c')}})),
            "The verified fingerprint does not match either record");
  // The fingerprint is the remote one, but version 6 is behind the conflict's 7, so a correct
  // fingerprint does not excuse a stale view.
  EXPECT_EQ(
      message_of(answer("sync.known_hosts.resolve", {{"id", id.text()}, {"fingerprint", fp('b')}, {"version", 6}})),
      "Review the latest host fingerprints");
  EXPECT_EQ(message_of(answer("sync.known_hosts.resolve", {{"id", id.text()}, {"fingerprint", "SHA256:x"}})),
            "Verify the host fingerprint before resolving");
  EXPECT_EQ(message_of(answer("sync.known_hosts.resolve", {{"id", id.text()}})), "Missing field: fingerprint");
  json got = answer("sync.known_hosts.resolve", {{"id", id.text()}, {"fingerprint", fp('b')}, {"version", 7}});
  ASSERT_EQ(code_of(got), "ok") << got.dump();
  EXPECT_EQ(sqlite("SELECT json_extract(data, '$.fingerprint') FROM metadata WHERE kind='known_hosts'"),
            fp('b') + "\n");
  EXPECT_EQ(sqlite("SELECT json_extract(data, '$.conflicts') FROM metadata WHERE kind='sync_state'"), "{}\n");
}

// ---- Categories ----

TEST_F(CloudCommands, CategoryPreferences) {
  EXPECT_EQ(message_of(answer("sync.category.configure", {{"category", "hosts"}, {"enabled", true}})),
            "Sync has not been enabled");
  const auto host = cloud::item_id("hosts", "h1");
  const auto group = cloud::item_id("groups", "g1");
  plant_replica([&](core::storage::Store& store) {
    const kh::Scope scope{kh::Endpoint::make("server.example", 22), {}, std::nullopt};
    ASSERT_TRUE(store.put_text("known_hosts", scope.id(), tarno::json::write(kh::Pin{scope, fp('a'), std::nullopt})));
    replica.known_hosts_enabled = true;
    replica.known_hosts_supported = true;
    // With this off, switching on "databases" or the extended pair is refused in the table below.
    replica.extended_sync_supported = false;
    // The host comes first and the group second, so once the host's mutation is dropped the
    // group's moves to index 0, where the query below looks for it.
    replica.pending = {
        cloud::Mutation{cloud::Uuid::random(), host, 0, host_item("h1", "a.example")},
        cloud::Mutation{cloud::Uuid::random(), group, 0,
                        tarno::json::to_value(cloud::Item{"groups", "g1", json::object(), std::nullopt})},
    };
  });
  struct Case {
    const char* method;
    json params;
    const char* message;
  } refused[] = {
      {"sync.category.configure", {{"category", "hosts"}, {"enabled", "yes"}}, "Missing sync category preference"},
      {"sync.extended.configure", json::object(), "Missing sync category preference"},
      {"sync.known_hosts.configure", {{"enabled", 1}}, "Missing sync category preference"},
      {"sync.category.configure",
       {{"category", "databases"}, {"enabled", true}},
       "This sync category requires Vantel or a server update"},
      {"sync.extended.configure", {{"enabled", true}}, "This sync category requires Vantel or a server update"},
  };
  // The first rows show that "yes" and 1 are not taken as true: a value that is not a boolean is
  // reported like a missing one.
  for (const auto& c : refused)
    EXPECT_EQ(message_of(answer(c.method, c.params)), c.message) << c.method << c.params.dump();
  EXPECT_NE(message_of(answer("sync.category.configure", {{"category", "printers"}, {"enabled", true}}))
                .find("unknown variant"),
            std::string::npos);
  EXPECT_EQ(sqlite("SELECT json_extract(data, '$.overrides') FROM metadata WHERE kind='sync_state'"), "{}\n");

  // Credentials are always allowed; on already, nothing changes.
  EXPECT_EQ(answer("sync.category.configure", {{"category", "credentials"}, {"enabled", true}})["result"], true);
  EXPECT_EQ(sqlite("SELECT json_extract(data, '$.overrides') FROM metadata WHERE kind='sync_state'"), "{}\n");
  // Switching hosts off drops their pending mutation, not the group's.
  EXPECT_EQ(answer("sync.category.configure", {{"category", "hosts"}, {"enabled", false}})["result"], true);
  // Reads as one pending mutation left, its id that of the group, and the override for hosts
  // stored as false, which sqlite prints as 0.
  EXPECT_EQ(sqlite("SELECT json_array_length(data, '$.pending'), json_extract(data, '$.pending[0].id'), "
                   "json_extract(data, '$.overrides.hosts') FROM metadata WHERE kind='sync_state'"),
            "1|" + group.text() + "|0\n");
  // Host fingerprints off while on keeps the shared pin's trust on this Mac.
  EXPECT_EQ(answer("sync.known_hosts.configure", {{"enabled", false}})["result"], true);
  EXPECT_EQ(sqlite("SELECT count(*) FROM metadata WHERE kind='known_hosts_local'"), "1\n");
  EXPECT_EQ(sqlite("SELECT json_extract(data, '$.known_hosts_enabled') FROM metadata WHERE kind='sync_state'"), "0\n");
  // Off again: nothing changed, nothing saved.
  const std::string row = sqlite("SELECT data FROM metadata WHERE kind='sync_state'");
  EXPECT_EQ(answer("sync.known_hosts.configure", {{"enabled", false}})["result"], true);
  // The whole row is compared as text, so any rewritten field would show.
  EXPECT_EQ(sqlite("SELECT data FROM metadata WHERE kind='sync_state'"), row);
  // Switching the extended pair off is always allowed.
  EXPECT_EQ(answer("sync.extended.configure", {{"enabled", false}})["result"], true);
}

}  // namespace
}  // namespace tarno::daemon::testing
