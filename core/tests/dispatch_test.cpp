// Routing and access classes through Core::call, for the desktop (admin
// token), agents (grant tokens) and callers without a valid token.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/settings.hpp"

namespace {

using tarno::testing::CoreTest;
using tarno::testing::Json;
using tarno::testing::Result;

// Sends commands through the core as three callers, the desktop, a limited agent and a full-access
// agent, and checks the exact answer each gets. The fixture stores two hosts and saves the two
// grants, whose tokens the tests then pass to call. One large table covers which check answers
// first for a method, with check comparing each result to its expected code, message and data. The
// remaining tests cover bad tokens, host lists cut down to a grant, deleted grants, a stopping
// core and the call metrics. The refusal texts below are compared word for word, so rewording one
// in the core means changing it here too.
constexpr const char* kAdminRequired = "This action requires UI administration privileges";
constexpr const char* kDesktopOnly =
    "This operation is available in the Tarno desktop. Agent file transfers use agent_files actions.";
constexpr const char* kUnregistered = "Use a registered MCP credential.";
constexpr const char* kFullAccess = "This action requires full Tarno workspace access.";

// Fixed ids, so that grants and expectations can name a host. The list tests expect kHostA first,
// which holds both by id, as 0b sorts before 5c, and by the order of saving.
constexpr const char* kHostA = "0b7f2f4e-8a57-4c3a-9d6e-2f1b0c9a8e01";
constexpr const char* kHostB = "5c1d9e3a-2b4f-4e6a-8c7d-9a0b1c2d3e02";

class Dispatch : public CoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the lines after it already use the core.
    CoreTest::SetUp();
    for (const char* id : {kHostA, kHostB}) {
      auto host = tarno::protocol::HostProfile::create("h", "h.example", "me");
      // Replaces the id that create gave the host. The record's id and the key it is stored under
      // have to agree, as the grants refer to hosts by this id.
      host.id = id;
      // Gives each host a terminal profile, so that the list tests can tell a profile withheld
      // from an agent from one that never existed.
      host.terminal_profiles.push_back({"tp", "Deploy", "/srv", "make deploy", false});
      ASSERT_TRUE(core->store().put("hosts", id, host));
    }
    enable_mcp();
    // Reaches kHostA and the local machine with "terminal" only. A call for kHostB or one that
    // needs "exec" is therefore outside this grant.
    limited = save_grant({{"name", "limited"}, {"hosts", {kHostA, "local"}}, {"capabilities", {"terminal"}}});
    // Hosts and capabilities are left empty, so whatever this token may do comes from full_access
    // alone.
    full = save_grant(
        {{"name", "full"}, {"full_access", true}, {"hosts", Json::array()}, {"capabilities", Json::array()}});
  }

  SavedGrant limited;
  SavedGrant full;
};

// An Expect written as {} means the call must succeed. One with only a code, such as
// {"method_not_found"}, leaves the message unchecked.
struct Expect {
  std::string code;     // empty: success
  std::string message;  // checked when not empty
  bool plain = false;   // no i18n data
};

// A failed ASSERT returns from this function only, so the table goes on with its next case. The
// text in what names the method in the failure output.
void check(const Result& result, const Expect& expect, const std::string& what) {
  if (expect.code.empty()) {
    EXPECT_TRUE(result) << what << ": " << (result ? "" : result.error().code + " " + result.error().message);
    return;
  }
  ASSERT_FALSE(result) << what;
  EXPECT_EQ(result.error().code, expect.code) << what;
  if (!expect.message.empty()) {
    EXPECT_EQ(result.error().message, expect.message) << what;
  }
  // With plain false the data is not looked at, so a case without the flag does not claim that
  // i18n data is present.
  if (expect.plain) {
    EXPECT_TRUE(result.error().data.is_null()) << what;
  }
}

TEST_F(Dispatch, AccessClassesAndRefusalsByCaller) {
  // Picks the token a case is sent with; the loop under the table does the mapping.
  enum Caller { desktop, agent, full_agent };
  struct Case {
    Caller caller;
    std::string method;
    Json params;
    Expect expect;
  };
  // The expected refusal shows which check answered first. For an agent, exec.start without a
  // target or with "local" stops at the desktop-only check; with kHostA it passes that and is
  // refused for the missing capability. In the same way workspace.nothing is permission_denied for
  // an agent but method_not_found for the desktop, so an agent does not learn whether such a name
  // exists. "Missing field" answers mean the caller got through to the handler.
  const Case cases[] = {
      // open
      {desktop, "hosts.list", Json::object(), {}},
      {agent, "hosts.list", Json::object(), {}},
      // admin class of the entry itself
      {desktop, "settings.defaults", Json::object(), {}},
      {agent, "settings.defaults", Json::object(), {"permission_denied", kAdminRequired}},
      // the admin list holds also where no handler is built
      {agent, "tunnels.save", Json::object(), {"permission_denied", kAdminRequired}},
      {full_agent, "grants.save", Json::object(), {"permission_denied", kAdminRequired}},
      {agent, "zmodem.upload", Json::object(), {"permission_denied", kAdminRequired}},
      {agent, "transfers.start", Json::object(), {"permission_denied", kAdminRequired}},
      // served: the desktop's start reads its request
      {desktop, "transfers.start", Json::object(), {"invalid_input", "missing field `target`"}},
      {desktop, "zmodem.upload", Json::object(), {"invalid_input", "Missing field: id"}},
      // served: the desktop's save reads its rule
      {desktop,
       "tunnels.save",
       Json::object(),
       {"operation_failed", "invalid type: null, expected struct ForwardRule"}},
      // admin prefixes refuse before the rest of the name
      {agent, "workspace.nothing", Json::object(), {"permission_denied", kAdminRequired}},
      {desktop, "workspace.nothing", Json::object(), {"method_not_found", "Unknown operation: workspace.nothing"}},
      {agent, "database.query.poll", Json::object(), {"permission_denied", kAdminRequired}},
      // families that name their own refusal of a name they do not serve
      {agent, "database.nothing", Json::object(), {"permission_denied", kAdminRequired}},
      {desktop, "database.nothing", Json::object(), {"method_not_found", "Unknown database operation.", true}},
      {desktop, "database.Open", Json::object(), {"method_not_found", "Unknown database operation.", true}},
      {desktop, "tunnels.list", Json::object(), {"method_not_found", "Unknown operation"}},
      {agent, "tunnels.list", Json::object(), {"method_not_found", "Unknown operation"}},
      // agent families refuse the desktop before their handler
      {desktop, "mcp.redis.keys", Json::object(), {"permission_denied", kUnregistered, true}},
      {agent, "mcp.redis.keys", Json::object(), {"invalid_input", "Missing field: id"}},
      {desktop, "mcp.transfer.batch.list", Json::object(), {"permission_denied", kUnregistered, true}},
      // full agent
      {desktop, "mcp.desktop.anything", Json::object(), {"permission_denied", kFullAccess, true}},
      {full_agent, "mcp.desktop.anything", Json::object(), {"permission_denied", kDesktopOnly, true}},
      // the agent method check comes first, whatever the grant
      {full_agent, "files.list", Json::object(), {"permission_denied", kDesktopOnly, true}},
      {agent, "mcp.files_read", Json::object(), {"permission_denied", kDesktopOnly, true}},
      {agent, "mcp.database.query.export", Json::object(), {"permission_denied", kDesktopOnly, true}},
      {agent, "exec.start", Json::object(), {"permission_denied", kDesktopOnly, true}},
      {agent, "exec.start", {{"target", "local"}}, {"permission_denied", kDesktopOnly, true}},
      // Past the desktop-only check, the family refuses a grant without "exec".
      {agent,
       "exec.start",
       {{"target", kHostA}},
       {"permission_denied", "This access configuration is not authorized for the target host or capability"}},
      {agent, "mcp.android.app.install", {{"path", nullptr}}, {"permission_denied", kDesktopOnly, true}},
      {agent, "mcp.android.app.install", {{"serial", "x"}}, {"invalid_input", "Missing field: id"}},
      // the desktop never reaches the agent-file commands
      {desktop,
       "mcp.agent_files.list",
       Json::object(),
       {"method_not_found", "Unknown operation: mcp.agent_files.list"}},
      {desktop, "", Json::object(), {"method_not_found", "Unknown operation: "}},
      {desktop, "Hosts.list", Json::object(), {"method_not_found"}},
      // names of families not built yet: the wrong caller first, then
      // method_not_found
      {desktop, "mcp.file_copies.downloaded", Json::object(), {"permission_denied", kUnregistered, true}},
      {agent, "mcp.file_copies.get", Json::object(), {"permission_denied", kDesktopOnly, true}},
      {agent, "agent_files.share", Json::object(), {"permission_denied", kAdminRequired}},
      // built for the desktop, which then reads its parameters
      {desktop, "agent_files.share", Json::object(), {"invalid_input"}},
      {full_agent, "remote_tasks.list", Json::object(), {"permission_denied", kAdminRequired}},
      {agent, "remote_tasks.enable", Json::object(), {"permission_denied", kAdminRequired}},
      {desktop, "remote_tasks.enable", Json::object(), {"invalid_input"}},
      // the handoff: the desktop's half and the agent's
      {desktop, "mcp.handoff.release", Json::object(), {"permission_denied", kUnregistered, true}},
      {agent, "mcp.handoff.release", Json::object(), {"invalid_input", "Missing field: id"}},
      {agent, "workspace.handoff", {{"id", "x"}}, {"permission_denied", kAdminRequired}},
      {desktop, "workspace.handoff", {{"id", "x"}}, {"operation_failed", "Session not found"}},
      // the desktop reads a forwarding rule as agents do
      {desktop, "tunnels.get", {{"id", "none"}}, {"not_found", "The forwarding rule is unavailable."}},
  };
  for (const auto& c : cases) {
    // Any caller that is neither desktop nor agent gets the full-access token, so a new Caller
    // value needs a branch here.
    const std::string& token = c.caller == desktop ? admin : c.caller == agent ? limited.token : full.token;
    check(call(token, c.method, c.params), c.expect, c.method);
  }
}

TEST_F(Dispatch, UnknownMethodCarriesTheLocalizedName) {
  auto result = admin_call("nothing.here");
  ASSERT_FALSE(result);
  // Compares the whole serialized error, so the order of its keys counts as well. The method name
  // appears in the message, in the fallback and alone in args, where a translation can place it.
  EXPECT_EQ(
      result.error().to_compact_json(),
      R"({"code":"method_not_found","message":"Unknown operation: nothing.here","data":{"i18n":{"args":["nothing.here"],"fallback":"Unknown operation: nothing.here","key":"core.unknown.operation.method.c1866941"}}})");
}

TEST_F(Dispatch, TokensWithoutAValidGrant) {
  // Besides an empty and a made-up token, the admin token is tried with one character too many and
  // with its first one missing: only the whole token may match.
  for (const std::string& token : {std::string(), std::string("not a token"), admin + "x", admin.substr(1)}) {
    auto result = call(token, "hosts.list");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "permission_denied");
    EXPECT_EQ(result.error().message, "Invalid or revoked access credential");
  }
  // With MCP off, the valid grant token and the empty one get the same answer, so the switch is
  // looked at before the token is.
  ASSERT_TRUE(admin_call("settings.update", {{"mcp_enabled", false}}));
  for (const std::string& token : {std::string(), limited.token}) {
    auto result = call(token, "hosts.list");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "MCP is not enabled");
  }
  // The desktop is not an agent: MCP being off never refuses it.
  EXPECT_TRUE(admin_call("hosts.list"));
}

TEST_F(Dispatch, HostsListFollowsTheGrant) {
  auto all = admin_call("hosts.list");
  ASSERT_TRUE(all);
  // The desktop sees both hosts with their terminal profiles, the baseline for the agents' lists
  // below.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]["id"], kHostA);
  EXPECT_EQ((*all)[0]["terminal_profiles"].size(), 1u);

  auto mine = call(limited.token, "hosts.list");
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0]["id"], kHostA);
  // Passes whether the field is left out or sent as an empty list; only a filled list fails.
  EXPECT_FALSE(mine->at(0).contains("terminal_profiles") && !(*mine)[0]["terminal_profiles"].empty());

  auto everything = call(full.token, "hosts.list");
  ASSERT_TRUE(everything);
  // Full access widens the list to both hosts although the grant names none, yet the terminal
  // profiles stay withheld.
  ASSERT_EQ(everything->size(), 2u);
  for (const auto& host : *everything)
    EXPECT_TRUE(!host.contains("terminal_profiles") || host["terminal_profiles"].empty());

  // A grant without hosts still gets a successful answer, an empty list rather than a refusal.
  auto none = save_grant({{"name", "none"}, {"hosts", Json::array()}, {"capabilities", Json::array()}});
  auto empty = call(none.token, "hosts.list");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(Dispatch, SettingsDefaultsAnswersTheDefaultObject) {
  auto result = admin_call("settings.defaults");
  ASSERT_TRUE(result);
  // Compares the whole object with the protocol's own defaults, so a new setting needs no change
  // here.
  EXPECT_EQ(*result, tarno::protocol::default_settings());
}

TEST_F(Dispatch, ATokenAuthenticatesOnlyAsItsGrantAndNotAfterDeletion) {
  // The two grants name one different host each, so an answer built from the wrong grant would
  // show the wrong id.
  auto second = save_grant({{"name", "second"}, {"hosts", {kHostB}}, {"capabilities", Json::array()}});
  auto a = call(limited.token, "hosts.list");
  auto b = call(second.token, "hosts.list");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 1u);
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ((*a)[0]["id"], kHostA);
  EXPECT_EQ((*b)[0]["id"], kHostB);

  // The grant is deleted by its id, after which its token is answered like one that never existed.
  // The other grant must go on working.
  ASSERT_TRUE(admin_call("grants.delete", {{"id", second.id}}));
  auto revoked = call(second.token, "hosts.list");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message, "Invalid or revoked access credential");
  EXPECT_TRUE(call(limited.token, "hosts.list"));
}

TEST_F(Dispatch, StoppingRefusesEverythingButServiceStop) {
  // Cancels the core's own token, which puts it in the stopping state without going through a
  // command.
  core->cancel().cancel();
  // The exemption is for the exact name service.stop: mcp.desktop.service.stop is refused like the
  // others. events.wait has to be refused at once as well instead of waiting.
  for (const std::string method : {"hosts.list", "settings.defaults", "mcp.desktop.service.stop", "events.wait"}) {
    auto result = admin_call(method);
    ASSERT_FALSE(result) << method;
    EXPECT_EQ(result.error().code, "service_stopping") << method;
    EXPECT_EQ(result.error().message, "The service is stopping. Wait before reconnecting.");
  }
  // service.stop goes on to the dispatcher instead.
  auto stop = admin_call("service.stop");
  // Success or any other error will do, since the test only asks that the stopping check let the
  // call through.
  EXPECT_TRUE(stop || stop.error().code != "service_stopping");
}

TEST_F(Dispatch, CallsAreRecordedInTheMetrics) {
  ASSERT_TRUE(admin_call("hosts.list"));
  ASSERT_TRUE(admin_call("hosts.list"));
  // A refused call is recorded too, but under "invalid" and not under the name the caller sent.
  EXPECT_FALSE(admin_call("Bad.Name"));
  const auto report = core->metrics.snapshot();
  // Exactly two, so the fixture's set-up must not call hosts.list itself.
  EXPECT_EQ(report["rpc"]["hosts.list"]["samples"], 2);
  EXPECT_EQ(report["rpc"]["invalid"]["samples"], 1);
}

}  // namespace
