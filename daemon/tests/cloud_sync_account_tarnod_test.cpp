// Cloud sync of an account workspace through the real tarnod against the
// mock services over HTTPS: enabling with the sign-in's ticket, a 401 of
// the sync service asking for a new sign-in, and the idle check of a
// paused replica that signs the removed device out.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "tarno/testing/eventually.hpp"
#include "cloud_tarnod_fixture.hpp"
#include "daemon_calls.hpp"
#include "tarnod_fixture.hpp"
#include "tarno/testing/mock_cloud.hpp"
#include "tarno/testing/test_ca.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::MockCloud;

constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kSpace = "8a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class SyncAccountTarnod : public CloudTarnodTest {
 protected:
  void before_launch() override { mock->forbid(std::string(kPassword)); }
  void TearDown() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
      daemon.reset();
    }
    if (mock) {
      const auto leaks = mock->leaks();
      EXPECT_TRUE(leaks.empty()) << leaks.front();
    }
  }
  json answer(std::string_view method, const json& params = json::object()) {
    return testing::answer(*daemon, method, params, std::chrono::seconds(60));
  }
  std::string status() { return answer("sync.status")["result"].value("status", ""); }
  // Signs in through tarnod and enables the account workspace with the ticket.
  void enable() {
    const json begun = answer("sync.oauth.begin", {{"profile", profile()}});
    auto location = tarno::testing::follow_authorize(begun["result"].value("url", ""), root);
    ASSERT_TRUE(location) << location.error();
    const json finished = answer("sync.oauth.finish", {{"callback", *location}});
    ASSERT_TRUE(finished.contains("result")) << finished.dump();
    const std::string ticket = finished["result"].value("ticket", "");
    EXPECT_EQ(
        error_of(answer("sync.enable", {{"ticket", "b2c1d0e9-0000-4000-8000-000000000000"}, {"password", kPassword}})),
        "The Tarno sign-in expired. Sign in again.");
    const json enabled = answer("sync.enable", {{"ticket", ticket}, {"password", kPassword}});
    ASSERT_TRUE(enabled.contains("result")) << enabled.dump();
  }
};

TEST_F(SyncAccountTarnod, TheTicketBindsThePersonalSpace) {
  ASSERT_NO_FATAL_FAILURE(enable());
  EXPECT_EQ(status(), "synced");
  const json got = answer("sync.status")["result"];
  EXPECT_EQ(got.value("auth", ""), "quillmark");
  EXPECT_EQ(got.value("vault", ""), "unlocked");
  const auto vaults = mock->requests_to("/vault");
  ASSERT_FALSE(vaults.empty());
  EXPECT_EQ(vaults.front().path, "/sync/v2/spaces/" + std::string(kSpace) + "/vault");
  EXPECT_EQ(vaults.front().method, "PUT");
  EXPECT_FALSE(mock->requests_to("/v2/spaces/" + std::string(kSpace) + "/changes").empty());
  EXPECT_TRUE(mock->refusals().empty());
}

TEST_F(SyncAccountTarnod, A401AsksForANewSignIn) {
  ASSERT_NO_FATAL_FAILURE(enable());
  mock->fault("/changes", {.status = 401});
  EXPECT_EQ(error_of(answer("sync.now")), "Sign in again to continue synchronization");
  EXPECT_EQ(status(), "reauth_required");
}

TEST_F(SyncAccountTarnod, APausedReplicaSignsOutWhenTheSessionCheckSaysRemoved) {
  ASSERT_NO_FATAL_FAILURE(enable());
  EXPECT_EQ(answer("sync.pause")["result"], json(true));
  const auto commits = mock->requests_to("/commit").size();
  mock->fault("/v2/session", {.status = 423, .times = -1});
  // A recovered foreground report asks the loop for a run at once.
  EXPECT_EQ(answer("sync.activity", {{"foreground", true}, {"recovered", true}})["result"], json(true));
  std::string word;
  for (int i = 0; i < 200 && word != "device_removed"; ++i) {
    word = status();
    if (word != "device_removed") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(word, "device_removed");
  EXPECT_FALSE(mock->requests_to("/v2/session").empty());
  EXPECT_EQ(mock->requests_to("/commit").size(), commits);
  // The refresh token is revoked by a task of its own.
  tarno::testing::eventually([&] { return !(mock->revoked().empty()); });
  EXPECT_FALSE(mock->revoked().empty());
  EXPECT_TRUE(answer("sync.status")["result"].value("status", "") == "device_removed");
}

TEST_F(SyncAccountTarnod, TheStatusAsksForTheVaultPasswordWhenTheDetachingSignOutDoes) {
  ASSERT_NO_FATAL_FAILURE(enable());
  EXPECT_EQ(answer("sync.lock")["result"], json(true));
  const auto flag = [&] { return answer("sync.status")["result"].value("sign_out_requires_vault_password", true); };
  EXPECT_FALSE(flag());
  // Only a database password came from the cloud; no identity secret did.
  sqlite("INSERT INTO metadata(kind,id,data) VALUES('sync_profile_secrets','database:p1','{}')");
  ASSERT_EQ(sqlite("SELECT kind FROM metadata WHERE kind LIKE 'sync_%secrets'"), "sync_profile_secrets\n");
  EXPECT_TRUE(flag());
  EXPECT_EQ(error_of(answer("sync.oauth.sign_out", {{"detach", true}, {"confirm", true}})),
            "Missing field: vault_password");
}

}  // namespace
}  // namespace tarno::daemon::testing
