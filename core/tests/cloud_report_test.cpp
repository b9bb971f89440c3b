// The device report against the mock playing the hosted services. The
// addresses are read once per process, so one mock serves the whole suite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "tarno/testing/eventually.hpp"
#include "core_fixture.hpp"
#include "service/cloud/account.hpp"
#include "tarno/core/cloud/oauth.hpp"
#include "tarno/core/service/cloud.hpp"
#include "tarno/testing/mock_cloud.hpp"
#include "tarno/testing/test_ca.hpp"
#include "tarno/version.hpp"

namespace tarno::core::service {
namespace {

namespace oauth = cloud::oauth;
using tarno::testing::MockCloud;

// Signs a user in to the mock through the real OAuth flow, passes the account and tokens to
// account::report_cloud_device, and checks which requests reach the mock's report endpoint. The
// suite setup has to run before core code reads the service addresses, since it puts them in the
// environment. The mock and its request log are shared by the whole suite, so each test notes the
// count before its reports and checks only what was added.
class CloudReportTest : public tarno::testing::CoreTest {
 protected:
  static void SetUpTestSuite() {
    authority_dir = new tarno::testing::TempDir();
    auto ca = tarno::testing::TestCa::create(authority_dir->path(), "cloud-ca");
    ASSERT_TRUE(ca) << ca.error();
    auto cert = ca->issue(authority_dir->path(), "cloud");
    ASSERT_TRUE(cert) << cert.error();
    // Kept on the heap because sign_in needs the root path long after the local ca is gone.
    root = new std::filesystem::path(ca->root());
    ::setenv("SSL_CERT_FILE", root->c_str(), 1);
    auto started = MockCloud::start({cert->cert, cert->key});
    ASSERT_TRUE(started) << started.error();
    // release() hands the mock to the static pointer, so from here TearDownTestSuite has to delete
    // it.
    mock = started->release();
    ::setenv("TARNO_CLOUD_ACCOUNT_SERVICE", mock->base().c_str(), 1);
    ::setenv("TARNO_CLOUD_SYNC_SERVICE", (mock->base() + "/sync/").c_str(), 1);
    ::setenv("TARNO_CLOUD_REPORT_URL", (mock->base() + "/api/account/native-report").c_str(), 1);
    tarno::testing::MockAccount hosted;
    hosted.subject = mock->base() + "#user-1";
    mock->set_account(hosted);
  }
  static void TearDownTestSuite() {
    // If an ASSERT ended the setup early, some of these are still null, and deleting null does
    // nothing.
    delete mock;
    delete root;
    delete authority_dir;
  }

  oauth::Profile profile() const {
    return {mock->base() + "/id/", mock->base() + "/sync", "tarno-desktop", "app.tarno.desktop:/oauth2redirect"};
  }

  std::pair<oauth::Account, oauth::Tokens> sign_in() {
    auto begun = oauth::Flow::begin(profile());
    // ASSERT_ macros return without a value and so cannot be used in a function that returns one;
    // hence EXPECT_ here.
    EXPECT_TRUE(begun);
    auto location = tarno::testing::follow_authorize(begun->second.text(), *root);
    EXPECT_TRUE(location) << location.error();
    auto done = runtime.run_until(oauth::finish(*core->cloud->account_client, std::move(begun->first), *location));
    EXPECT_TRUE(done) << done.error().message;
    // Marked by hand: a report needs a verified token, as the second test shows by clearing the
    // mark.
    done->second.verified = true;
    return std::move(*done);
  }

  // Waits for the report count to reach `n`.
  std::vector<tarno::testing::MockRequest> reports(std::size_t n) const {
    // The comparison is >= so that a surplus request also ends the wait; the exact size checks in
    // the tests then catch it.
    tarno::testing::eventually([&] { return mock->requests_to("/native-report").size() >= n; });
    return mock->requests_to("/native-report");
  }

  static inline tarno::testing::TempDir* authority_dir = nullptr;
  static inline std::filesystem::path* root = nullptr;
  static inline MockCloud* mock = nullptr;
};

TEST_F(CloudReportTest, ReportsOncePerDeviceTokenAndFlag) {
  const auto before = mock->requests_to("/native-report").size();
  auto [account, tokens] = sign_in();
  account::report_cloud_device(*core, account, tokens, false);
  auto sent = reports(before + 1);
  ASSERT_EQ(sent.size(), before + 1);
  const auto& report = sent.back();
  EXPECT_EQ(report.method, "POST");
  EXPECT_EQ(report.header("Authorization"), "Bearer " + tokens.access);
  EXPECT_FALSE(report.header("x-tarno-device"));
  auto body = nlohmann::json::parse(report.body);
  EXPECT_EQ(body["refreshId"], tokens.refresh_id()->text());
  EXPECT_EQ(body["deviceId"].get<std::string>().size(), 36u);
  EXPECT_EQ(body["name"], "Mac");
  // The build's own version, as project() names it.
  EXPECT_EQ(body["version"], std::string(tarno::kTarnodVersion));
  EXPECT_EQ(body["sync"], false);
  // The same report again within 300 s is not sent; another flag is.
  account::report_cloud_device(*core, account, tokens, false);
  account::report_cloud_device(*core, account, tokens, true);
  sent = reports(before + 2);
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(nlohmann::json::parse(sent.back().body)["sync"], true);
  // The wait above ends as soon as two reports are in, so a wrongly sent third needs this time to
  // show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(mock->requests_to("/native-report").size(), before + 2);
}

TEST_F(CloudReportTest, OtherAccountsAndUnverifiedTokensAreNeverReported) {
  auto [account, tokens] = sign_in();
  const auto before = mock->requests_to("/native-report").size();
  oauth::Tokens unverified = tokens;
  unverified.verified = false;
  account::report_cloud_device(*core, account, unverified, false);
  oauth::Account elsewhere = account;
  elsewhere.subject = "https://accounts.test#user-1";
  account::report_cloud_device(*core, elsewhere, tokens, false);
  oauth::Account other_service = account;
  // sign_in used a resource ending in /sync; only that field differs here, while the subject and
  // tokens still match.
  other_service.profile.resource = mock->base() + "/other";
  account::report_cloud_device(*core, other_service, tokens, false);
  // A report that passes, sent after them, is the only one to arrive.
  account::report_cloud_device(*core, account, tokens, true);
  auto sent = reports(before + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(mock->requests_to("/native-report").size(), before + 1);
  // The refused calls all passed false, so true identifies the one that got through.
  EXPECT_EQ(nlohmann::json::parse(sent.back().body)["sync"], true);
}

}  // namespace
}  // namespace tarno::core::service
