// The cloud wake-up and change-event rules that follow a successful request,
// and what Core::call publishes through ResourceEvents.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/service/call_rules.hpp"

namespace {

namespace rules = tarno::core::service::call_rules;
using tarno::core::events::ResourceKind;
using tarno::testing::CoreTest;
using tarno::testing::Json;

const Json kApplied = {{"applied", true}};
const Json kNotApplied = {{"applied", false}};

TEST(CallRules, PublishedKinds) {
  struct Case {
    std::string method;
    Json result;
    std::optional<ResourceKind> kind;
  };
  const std::optional<ResourceKind> none;
  const Case cases[] = {
      {"hosts.save", Json(true), ResourceKind::configuration},
      {"hosts.import", Json(true), none},
      {"settings.update", Json::object(), ResourceKind::configuration},
      {"mcp.desktop.settings.update", Json::object(), ResourceKind::configuration},
      {"grants.delete", Json(true), ResourceKind::configuration},
      {"groups.create", Json(true), ResourceKind::configuration},
      {"groups.edit_tree", kApplied, ResourceKind::configuration},
      {"groups.edit_tree", kNotApplied, none},
      {"mcp.desktop.groups.edit_tree", kApplied, ResourceKind::configuration},
      {"transfer_batches.cancel", Json(true), ResourceKind::transfers},
      {"transfer_batches.list", Json::array(), none},
      {"transfer_batches.", Json(true), ResourceKind::transfers},
      {"transfers.start", Json(true), ResourceKind::transfers},
      {"mcp.transfer.cancel", Json(true), ResourceKind::transfers},
      {"terminal.input", Json(true), ResourceKind::sessions},
      {"terminal.anything", Json(true), ResourceKind::sessions},
      {"exec.start", Json(true), ResourceKind::sessions},
      {"mcp.desktop.exec.start", Json(true), none},
      {"mcp.android.shell.open", Json(true), ResourceKind::sessions},
      {"serial.resize", Json(true), ResourceKind::sessions},
      {"mcp.desktop.tunnels.start", Json(true), ResourceKind::connections},
      {"tunnels.stop", Json(true), ResourceKind::connections},
      {"auth.respond", Json(true), ResourceKind::connections},
      {"redis.open", Json(true), ResourceKind::sessions},
      {"redis.profile.save", Json(true), ResourceKind::configuration},
      {"mcp.host_move", Json(true), ResourceKind::configuration},
      {"mcp.desktop.mcp.host_move", Json(true), none},
      {"hosts.list", Json::array(), none},
      {"trust.accept", Json(true), none},
      {"configuration.restore", Json(true), none},
  };
  for (const auto& c : cases) EXPECT_EQ(rules::published_kind(c.method, c.result), c.kind) << c.method;
}

TEST(CallRules, CloudWakeUps) {
  struct Case {
    std::string method;
    Json params;
    Json result;
    bool wakes;
  };
  const Case cases[] = {
      {"hosts.save", Json::object(), Json(true), true},
      {"hosts.import", Json::object(), Json(true), true},
      {"mcp.desktop.hosts.save", Json::object(), Json(true), true},
      {"settings.update", Json::object(), Json::object(), false},
      {"identities.save", Json::object(), Json::object(), true},
      {"identities.delete", Json::object(), Json(true), true},
      {"grants.save", Json::object(), Json::object(), false},
      {"groups.edit_tree", Json::object(), kApplied, true},
      {"groups.edit_tree", {{"scope", "terminal"}}, kApplied, true},
      {"groups.edit_tree", {{"scope", 3}}, kApplied, true},
      {"groups.edit_tree", {{"scope", "database"}}, kApplied, false},
      {"groups.edit_tree", Json::object(), kNotApplied, false},
      {"mcp.database.profile.delete", Json::object(), Json(true), true},
      {"logs.source.configure", Json::object(), Json(true), true},
      {"trust.revoke", Json::object(), Json(true), true},
      {"trust.list", Json::object(), Json::array(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rules::wakes_cloud(c.method, c.result, rules::scope_flag(c.params)), c.wakes) << c.method << c.params;
}

TEST(CallRules, LockFreeNames) {
  for (const char* name : {"events.wait", "mcp.wait", "snapshot", "snapshot.sync", "sync.status", "mcp.desktop.sync.x",
                           "monitor.sample", "monitor.release", "transfers.get", "mcp.transfer.get", "mcp.logs.read"})
    EXPECT_TRUE(rules::lock_free(name)) << name;
  for (const char* name : {"configuration.restore", "hosts.list", "mcp.desktop.events.wait", "monitor.terminate"})
    EXPECT_FALSE(rules::lock_free(name)) << name;
}

class CallPublishes : public CoreTest {};

TEST_F(CallPublishes, SuccessfulChangesPublishFailuresDoNot) {
  auto& events = core->events();
  const auto start = events.revision();
  ASSERT_TRUE(admin_call("settings.update", {{"font_size", 15}}));
  EXPECT_EQ(events.revision(), start + 1);
  EXPECT_EQ(events.versions().configuration, 1u);

  // Reads and refusals publish nothing.
  ASSERT_TRUE(admin_call("hosts.list"));
  ASSERT_TRUE(admin_call("identities.pending"));
  EXPECT_FALSE(admin_call("settings.update", {{"nope", 1}}));
  EXPECT_FALSE(admin_call("grants.delete", Json::object()));
  EXPECT_FALSE(call("", "grants.delete", {{"id", "x"}}));
  EXPECT_EQ(events.revision(), start + 1);

  ASSERT_TRUE(admin_call("grants.delete", {{"id", "x"}}));
  EXPECT_EQ(events.versions().configuration, 2u);
  EXPECT_EQ(events.versions().sessions, 0u);
}

TEST_F(CallPublishes, AWaiterSeesTheEventBeforeTheResponse) {
  const auto before = core->events().revision();
  auto updated = admin_call("settings.update", {{"font_size", 13}});
  ASSERT_TRUE(updated);
  // The revision has already moved when the response is handed back.
  EXPECT_GT(core->events().revision(), before);
  auto waited = runtime.run_until(core->events().wait(before, core->cancel()));
  EXPECT_EQ(waited, before + 1);
}

}  // namespace
