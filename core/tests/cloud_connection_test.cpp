// The authenticated connection of a replica against the mock cloud
// service: a signed-out replica, a test replica's verbatim token, the 30 s
// refresh margin, which refusals of a refresh ask for a new sign-in, the
// session check of fresh tokens and the removed-device sign-out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tarno/testing/eventually.hpp"
#include "core_fixture.hpp"
#include "tarno/core/cloud/oauth.hpp"
#include "tarno/core/service/cloud.hpp"
#include "tarno/core/cloud/store.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/testing/mock_cloud.hpp"
#include "tarno/testing/test_ca.hpp"

namespace tarno::core::service {
namespace {

namespace oauth = cloud::oauth;
using tarno::testing::MockCloud;

// Fixture that serves a mock cloud over TLS under a certificate authority made for the test, and
// opens the core only once that authority is in the environment. A test calls bound() to sign in
// for real and store tokens with a chosen expiry and verified flag, may then change the mock or
// the replica, and calls connect() to see what cloud_connection decides.
class CloudConnectionTest : public tarno::testing::CoreTest {
 protected:
  void SetUp() override {
    auto ca = tarno::testing::TestCa::create(dir.path(), "cloud-ca");
    ASSERT_TRUE(ca) << ca.error();
    auto cert = ca->issue(dir.path(), "cloud");
    ASSERT_TRUE(cert) << cert.error();
    root = ca->root();
    // The account-service client reads its trust when the core opens.
    ::setenv("SSL_CERT_FILE", root.c_str(), 1);
    auto started = MockCloud::start({cert->cert, cert->key});
    ASSERT_TRUE(started) << started.error();
    mock = std::move(*started);
    // This comes last because the base SetUp opens the core. A failed ASSERT above returns early
    // and leaves no core open.
    CoreTest::SetUp();
  }
  // The variable belongs to the whole process and would otherwise carry over into later tests in
  // this binary.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  oauth::Profile profile() const {
    return {mock->base() + "/id/", mock->base() + "/sync", "tarno-desktop", "app.tarno.desktop:/oauth2redirect"};
  }

  // A replica bound to the mock's account, with its tokens in the keychain.
  cloud::Replica bound(bool verified, std::uint64_t expires_in) {
    // The flow yields two halves: state that finish() consumes, and the address that
    // follow_authorize() visits to obtain the redirect location. The checks are EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    auto begun = oauth::Flow::begin(profile());
    EXPECT_TRUE(begun);
    auto location = tarno::testing::follow_authorize(begun->second.text(), root);
    EXPECT_TRUE(location) << location.error();
    auto done = runtime.run_until(oauth::finish(*core->cloud->account_client, std::move(begun->first), *location));
    EXPECT_TRUE(done) << done.error().message;
    cloud::Replica replica;
    replica.oauth = done->first;
    replica.account = cloud::Uuid::random();
    replica.generation = cloud::Uuid::random();
    replica.epoch = cloud::Uuid::random();
    oauth::Tokens tokens = done->second;
    // Only the local copy is shaped here. An expires_in of 0 is already expired, 30 sits on the
    // refresh margin and 40 lies beyond it.
    tokens.verified = verified;
    tokens.expiry = oauth::now() + expires_in;
    EXPECT_TRUE(tokens.save(replica));
    // sign_out_removed_device is later checked through this stored copy, not through the returned
    // one.
    EXPECT_TRUE(storage::cloud::write_replica(core->store(), replica));
    return replica;
  }

  std::expected<CloudConnection, cloud::http::Error> connect(const cloud::Replica& replica) {
    return runtime.run_until(cloud_connection(*core, replica));
  }

  // Signing in talks to the same mock, so callers compare against a count taken after bound()
  // instead of against zero.
  std::size_t account_requests() const {
    return mock->requests_to("/oauth/token").size() + mock->requests_to("/session").size();
  }

  std::filesystem::path root;
  std::unique_ptr<MockCloud> mock;
};

TEST_F(CloudConnectionTest, SignedOutReplicaFailsFirst) {
  cloud::Replica replica = bound(true, 3600);
  // The tokens are verified and have an hour left, so this flag alone causes the refusal. It is
  // set on the local copy only, which is the one connect() receives.
  replica.remote_signed_out = true;
  auto got = connect(replica);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "This Mac was signed out");
}

TEST_F(CloudConnectionTest, TestReplicaTakesItsSecretVerbatim) {
  cloud::Replica replica;
  replica.url = "http://127.0.0.1:5555";
  replica.account = cloud::Uuid::random();
  // The secret is JSON on purpose: parsing it would change or reject the token, while the whole
  // string has to come back.
  ASSERT_TRUE(storage::secret_put(replica.token_id(), R"({"access":"not parsed"})"));
  auto got = connect(replica);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->token.view(), R"({"access":"not parsed"})");
  EXPECT_EQ(got->base.text(), "http://127.0.0.1:5555/");
  EXPECT_TRUE(mock->requests().empty());
  // The missing trailing slash was accepted and added above, so the https scheme is what gets this
  // address refused.
  replica.url = "https://127.0.0.1:5555/";
  EXPECT_EQ(connect(replica).error().message, "Use the loopback URL of an SSH port forward");
}

TEST_F(CloudConnectionTest, VerifiedTokensAwayFromExpiryCostNoRequest) {
  // With 40 s left and a margin of 30 s, the test has about 10 s to connect before a refresh would
  // become due.
  cloud::Replica replica = bound(true, 40);
  const auto before = account_requests();
  auto got = connect(replica);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(account_requests(), before);
  EXPECT_EQ(got->base.text(), mock->base() + "/sync/");
  EXPECT_EQ(got->token.view(), oauth::Tokens::load(replica)->access);
  // The device client, with this Mac's headers.
  EXPECT_FALSE(got->client->default_headers().empty());
}

TEST_F(CloudConnectionTest, ExpiringTokensAreRefreshedThenVerified) {
  // Exactly 30 s left must already count as expiring. Any delay only shortens that, so a slow run
  // cannot tip the result.
  cloud::Replica replica = bound(true, 30);
  const auto old = *oauth::Tokens::load(replica);
  const auto tokens_before = mock->requests_to("/oauth/token").size();
  const auto sessions_before = mock->requests_to("/session").size();
  auto got = connect(replica);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(mock->requests_to("/oauth/token").size(), tokens_before + 1);
  // The stored tokens were marked verified, yet the refreshed ones go through the session check
  // again.
  EXPECT_EQ(mock->requests_to("/session").size(), sessions_before + 1);
  auto stored = oauth::Tokens::load(replica);
  ASSERT_TRUE(stored);
  // The refresh token is replaced along with the access token, so the new pair has to be saved or
  // the next refresh would use the old one.
  EXPECT_NE(stored->refresh, old.refresh);
  EXPECT_TRUE(stored->verified);
  EXPECT_EQ(got->token.view(), stored->access);
}

TEST_F(CloudConnectionTest, OnlyA400Or401RefusalAsksForANewSignIn) {
  cloud::Replica replica = bound(true, 0);
  const auto stored = *oauth::Tokens::load(replica);
  // These refusals run before the 401, because nothing resets the status once it is
  // "reauth_required". Each round also needs the tokens to have survived the previous failure.
  for (unsigned status : {500u, 403u}) {
    mock->fault("/oauth/token", {.status = status});
    auto got = connect(replica);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, status);
    EXPECT_EQ(core->cloud->status(), "local") << status;
  }
  mock->fault("/oauth/token", {.status = 401});
  EXPECT_EQ(connect(replica).error().status, 401u);
  EXPECT_EQ(core->cloud->status(), "reauth_required");
  // The stored tokens stayed as they were.
  EXPECT_EQ(oauth::Tokens::load(replica)->refresh, stored.refresh);
}

TEST_F(CloudConnectionTest, AnotherAccountsSessionDropsTheTokens) {
  // Unverified tokens far from expiry reach the session check without a refresh.
  cloud::Replica replica = bound(false, 3600);
  tarno::testing::MockAccount stranger;
  stranger.subject = "https://accounts.test#user-2";
  // The account is swapped after bound(), so the replica keeps the first subject while the session
  // now reports user-2.
  mock->set_account(stranger);
  auto got = connect(replica);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "This workspace is bound to a different account");
  EXPECT_EQ(core->cloud->status(), "reauth_required");
  EXPECT_FALSE(oauth::Tokens::load(replica));
  // Resetting the status shows that the second attempt, which finds no stored tokens, asks for a
  // sign-in by itself.
  core->cloud->set_status("local");
  ASSERT_FALSE(connect(replica));
  EXPECT_EQ(core->cloud->status(), "reauth_required");
}

TEST_F(CloudConnectionTest, RemovedDeviceSignsOutOnce) {
  cloud::Replica replica = bound(true, 3600);
  // Copied first, since the sign-out deletes the tokens and the revocation check below needs the
  // refresh token.
  const auto tokens = *oauth::Tokens::load(replica);
  ASSERT_TRUE(sign_out_removed_device(*core, replica));
  EXPECT_EQ(core->cloud->status(), "device_removed");
  EXPECT_FALSE(oauth::Tokens::load(replica));
  auto stored = storage::cloud::read_replica(core->store());
  // The outer result covers a failed read, the inner one a store that holds no replica.
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->remote_signed_out);
  // The revocation runs on its own; wait for it.
  tarno::testing::eventually([&] { return !(mock->revoked().empty()); });
  EXPECT_EQ(mock->revoked(), std::vector<std::string>{tokens.refresh});
  // A second report changes nothing.
  core->cloud->set_status("pending");
  // The stored replica already carries the signed-out flag, so "pending" must survive instead of
  // turning into "device_removed" again.
  ASSERT_TRUE(sign_out_removed_device(*core, **stored));
  EXPECT_EQ(core->cloud->status(), "pending");
  EXPECT_EQ(connect(**stored).error().message, "This Mac was signed out");
}

}  // namespace
}  // namespace tarno::core::service
