// The sync status over a replica planted in a real core's store: the
// desktop's answer and the agents' sync rows are built from the store's
// presentation of the replica, so the conflict, the pending record and the
// blocked record show in all of them alike.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "service/mcp/desktop.hpp"
#include "tarno/core/cloud/item.hpp"
#include "tarno/core/cloud/replica.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/codec.hpp"

namespace tarno::testing {
namespace {

namespace desk = core::service::mcp_desktop;
namespace cloud = core::cloud;

class CloudStatus : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    enable_mcp();
    agent = save_grant(
        {{"name", "full"}, {"full_access", true}, {"hosts", Json::array()}, {"capabilities", Json::array()}});
    auto resolved = core->grant(agent.token);
    ASSERT_TRUE(resolved && *resolved);
    grant = **resolved;
  }

  Result act(const std::string& word, Json params = Json::object()) {
    core::service::dispatch::Call call;
    call.core = core.get();
    call.token = agent.token;
    call.method = "mcp.desktop." + word;
    call.params = std::move(params);
    call.caller.grant = grant;
    return runtime.run_until(desk::action(std::move(call)));
  }

  static Json category_row(const Json& status, std::string_view id) {
    for (const Json& row : status.value("categories", Json::array()))
      if (row.value("id", "") == id) return row;
    return Json();
  }

  SavedGrant agent;
  protocol::Grant grant;
};

TEST_F(CloudStatus, TheDesktopAndTheAgentRowsShowWhatTheStorePresents) {
  // A local host the cloud has not seen: pending.
  auto saved = admin_call(
      "hosts.save",
      {{"host", {{"id", ""}, {"name", "local"}, {"address", "local.example"}, {"username", "u"}, {"port", 22}}}});
  ASSERT_TRUE(saved) << saved.error().message;
  // A host the cloud changed while this Mac had deleted it: a conflict.
  const std::string disputed = cloud::item_id("hosts", "h1").text();
  const Json remote = {
      {"kind", "hosts"},
      {"local_id", "h1"},
      {"data", {{"id", "h1"}, {"name", "db"}, {"address", "db.example"}, {"username", "root"}, {"port", 22}}},
      {"secret", nullptr}};
  // A record the service sent that did not read: blocked.
  const std::string refused = cloud::item_id("hosts", "h2").text();
  const Json replica = {
      {"url", "http://127.0.0.1:9/"},
      {"oauth", nullptr},
      {"account", "2f1e3d4c-5b6a-4789-8a7b-6c5d4e3f2a1b"},
      {"generation", "6f9619ff-8b86-4d01-b42d-00c04fc964ff"},
      {"epoch", "1b4e28ba-2fa1-4d2d-883f-0016d3cca427"},
      {"cursor", 3},
      {"vault", {{"nonce", "n"}, {"ciphertext", "c"}}},
      {"vault_version", 0},
      {"paused", false},
      {"overrides", {{"credentials", false}}},
      {"quarantined_categories", {{refused, "hosts"}}},
      {"base", Json::object()},
      {"conflicts", {{disputed, {{"remote", {{"id", disputed}, {"version", 7}, {"value", remote}}}}}}},
      {"quarantined", {{refused, 4}}},
      {"pending", Json::array()}};
  auto read = json::read<cloud::Replica>(replica);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(core->store().write_replica(*read));

  auto desktop = admin_call("sync.status");
  ASSERT_TRUE(desktop) << desktop.error().message;
  ASSERT_EQ((*desktop)["conflicts"].size(), 1u) << desktop->dump();
  const Json& conflict = (*desktop)["conflicts"][0];
  EXPECT_EQ(conflict["id"], disputed);
  EXPECT_EQ(conflict["version"], 7);
  EXPECT_EQ(conflict["name"], "db");
  EXPECT_EQ(conflict["local_deleted"], true);
  EXPECT_EQ(conflict["can_keep_local"], true);
  EXPECT_EQ((*desktop)["pending_count"], 1);
  EXPECT_EQ((*desktop)["blocked_count"], 1);
  EXPECT_EQ((*desktop)["identities"], Json::array());
  const Json hosts = category_row(*desktop, "hosts");
  EXPECT_EQ(hosts["pending_count"], 1) << hosts.dump();
  EXPECT_EQ(hosts["conflict_count"], 1) << hosts.dump();
  EXPECT_EQ(hosts["blocked_count"], 1) << hosts.dump();
  EXPECT_EQ(hosts["state"], "conflicts") << hosts.dump();

  auto status = act("sync.status");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["conflict_count"], 1);
  EXPECT_EQ((*status)["pending_count"], 1);
  EXPECT_EQ((*status)["blocked_count"], 1);
  EXPECT_EQ(category_row(*status, "hosts"), hosts);
  auto page = act("sync.conflicts");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ((*page)["items"], Json::array({conflict}));

  // The listed id and version are the ones the resolve takes (with the
  // vault unlocked, as every resolve is).
  cloud::Key key;
  key.bytes.fill(0x5a);
  ASSERT_TRUE(core->store().set_cloud_key(*read, key, false));
  auto resolved =
      admin_call("sync.resolve", {{"id", conflict["id"]}, {"version", conflict["version"]}, {"choice", "remote"}});
  ASSERT_TRUE(resolved) << resolved.error().message;
  auto after = admin_call("sync.status");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ((*after)["conflicts"], Json::array());
  auto host = core->store().get_text("hosts", "h1");
  ASSERT_TRUE(host && *host);
}

}  // namespace
}  // namespace tarno::testing
