// The tunnel service through Core::call, without an SSH server: who may
// save, read and delete a rule, the checks of a save, and the refusals that
// need no running tunnel.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "tarno/core/service/forwarding.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/record.hpp"

namespace tarno::testing {
namespace {

// Drives the tunnel methods as two callers: the desktop through admin_call, and an agent through a
// token whose grant covers a single host. SetUp saves that host first, because both the grant and
// the rules built by rule() need its id. An agent's save answers with a revision, which the agent
// must hand back to change or delete the rule, while the desktop works without one. The last test
// also writes a record straight into the store, to reach a state that a save would not leave
// behind.
class ForwardingMethods : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    enable_mcp();
    // The empty id asks for a new host; the id it was given is taken from the answer.
    auto saved = admin_call(
        "hosts.save", {{"host", {{"id", ""}, {"name", "bastion"}, {"address", "127.0.0.1"}, {"username", "deploy"}}}});
    ASSERT_TRUE(saved) << saved.error().message;
    host_id = (*saved)["id"];
    agent = save_grant({{"name", "agent"}, {"hosts", {host_id}}, {"capabilities", {"tunnels.manage", "tunnels"}}});
  }

  // Starts from a valid local rule and lets fields replace or add top level keys, so a test names
  // only what it changes: rule({{"target_port", 0}}) is the same rule with that port at 0. Without
  // an "id" it asks for a new rule, with one it is an edit.
  Json rule(Json fields = Json::object()) const {
    Json r = {
        {"name", "web"},        {"host_id", host_id},           {"kind", "local"},  {"listen_address", "127.0.0.1"},
        {"listen_port", 18080}, {"target_address", "10.0.0.5"}, {"target_port", 80}};
    r.update(fields);
    return r;
  }
  Result as_agent(const std::string& method, Json params) { return call(agent.token, method, std::move(params)); }

  static std::string key_of(const Result& r) {
    // The marker makes a comparison fail readably when a call succeeds unexpectedly, where error()
    // must not be read. Errors without a localization key fall back to their message.
    if (r) return "(success)";
    return r.error().data.is_object() && r.error().data.contains("i18n") ? r.error().data["i18n"].value("key", "")
                                                                         : r.error().message;
  }

  std::string host_id;
  SavedGrant agent;
};

TEST_F(ForwardingMethods, DesktopSavesAndAgentsReadWithRevision) {
  // State and error belong to the service: the values sent here are ignored, and the new rule
  // comes back stopped with no error.
  auto saved = admin_call("tunnels.save", {{"rule", rule({{"state", "running"}, {"error", "old"}})}});
  ASSERT_TRUE(saved) << saved.error().message;
  const std::string id = (*saved)["id"];
  // 36 characters is the length of a UUID in its text form with hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ((*saved)["state"], "stopped");
  EXPECT_TRUE((*saved)["error"].is_null());
  EXPECT_FALSE(saved->contains("revision"));

  auto got = as_agent("mcp.tunnels.get", {{"id", id}});
  ASSERT_TRUE(got) << got.error().message;
  // The rule is parsed back and its revision computed again, so the revision must follow from the
  // stored rule alone.
  auto stored = json::read<protocol::ForwardRule>((*got)["rule"]);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*got)["revision"], core::service::forwarding::rule_revision(*stored));
  // The rule's fields sit under "rule", next to the revision, and not at the top level.
  EXPECT_FALSE(got->contains("listen_port"));

  // The desktop reads the same rule and revision under tunnels.get; the
  // agents' name stays theirs.
  auto desktop = admin_call("tunnels.get", {{"id", id}});
  ASSERT_TRUE(desktop) << desktop.error().message;
  EXPECT_EQ(*desktop, *got);
  EXPECT_EQ(admin_call("mcp.tunnels.get", {{"id", id}}).error().code, "permission_denied");

  auto missing = as_agent("mcp.tunnels.get", {{"id", "nope"}});
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "The forwarding rule is unavailable.");

  ASSERT_TRUE(admin_call("tunnels.delete", {{"id", id}}));
  EXPECT_EQ(as_agent("mcp.tunnels.get", {{"id", id}}).error().code, "not_found");
  // The desktop may delete what is not there.
  EXPECT_TRUE(admin_call("tunnels.delete", {{"id", id}}));
}

TEST_F(ForwardingMethods, AgentSavesAreChecked) {
  auto created = as_agent("mcp.tunnels.save", {{"rule", rule()}});
  ASSERT_TRUE(created) << created.error().message;
  const std::string id = (*created)["rule"]["id"];
  const std::string revision = (*created)["revision"];
  EXPECT_EQ(id.size(), 36u);

  struct Case {
    const char* name;
    Json params;
    std::string code;
    std::string key;
  };
  // Each row spoils a valid rule in one respect. Leaving out the revision counts the same as a
  // stale one, and an id the service did not issue is not found, so an agent cannot choose its
  // own. The kind is case sensitive, and a name of blanks counts as empty.
  const Case cases[] = {
      {"stale revision",
       {{"rule", rule({{"id", id}, {"name", "x"}})}, {"expected_revision", std::string(64, '0')}},
       "revision_conflict",
       "The forwarding rule changed. Call tunnels.get for its current revision."},
      {"no revision",
       {{"rule", rule({{"id", id}})}},
       "revision_conflict",
       "The forwarding rule changed. Call tunnels.get for its current revision."},
      {"unknown id", {{"rule", rule({{"id", "chosen-by-agent"}})}}, "not_found", "The forwarding rule is unavailable."},
      {"kind Local", {{"rule", rule({{"kind", "Local"}})}}, "invalid_input", "core.unsupported.forward.type.7e9e0926"},
      {"wildcard listen",
       {{"rule", rule({{"kind", "dynamic"}, {"listen_address", "0.0.0.0"}})}},
       "invalid_input",
       "core.forward.agent_listen_loopback"},
      {"lan listen",
       {{"rule", rule({{"listen_address", "192.168.1.10"}})}},
       "invalid_input",
       "core.forward.agent_listen_loopback"},
      {"blank name", {{"rule", rule({{"name", "   "}})}}, "invalid_input", "core.invalid.name.or.port.b8593f89"},
      {"local without target port",
       {{"rule", rule({{"target_port", 0}})}},
       "invalid_input",
       "core.invalid.name.or.port.b8593f89"},
      {"other host", {{"rule", rule({{"host_id", "elsewhere"}})}}, "permission_denied", ""},
  };
  for (const auto& c : cases) {
    auto answer = as_agent("mcp.tunnels.save", c.params);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().code, c.code) << c.name;
    // An empty key means that only the error code is checked for that row.
    if (!c.key.empty()) {
      EXPECT_EQ(key_of(answer), c.key) << c.name;
    }
  }

  // A remote rule may listen anywhere on the server; the desktop binds
  // anything and may save kinds an agent may not.
  EXPECT_TRUE(as_agent("mcp.tunnels.save", {{"rule", rule({{"kind", "remote"}, {"listen_address", "0.0.0.0"}})}}));
  EXPECT_TRUE(admin_call("tunnels.save", {{"rule", rule({{"kind", "Local"}, {"listen_address", "0.0.0.0"}})}}));
  // Port 0 was refused for a local rule above, but a dynamic rule has no fixed target, so it
  // passes here.
  EXPECT_TRUE(as_agent("mcp.tunnels.save", {{"rule", rule({{"kind", "dynamic"}, {"target_port", 0}})}}));

  // The revision from the first save still works, which shows that the refused saves above left
  // the rule unchanged. This edit replaces it, so the delete with the old revision fails and the
  // one with the new revision succeeds.
  auto changed = as_agent("mcp.tunnels.save",
                          {{"rule", rule({{"id", id}, {"name", "renamed"}})}, {"expected_revision", revision}});
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_NE((*changed)["revision"], revision);
  EXPECT_EQ(as_agent("mcp.tunnels.delete", {{"id", id}, {"expected_revision", revision}}).error().code,
            "revision_conflict");
  EXPECT_TRUE(as_agent("mcp.tunnels.delete", {{"id", id}, {"expected_revision", (*changed)["revision"]}}));
}

TEST_F(ForwardingMethods, RefusalsBeforeAnyConnection) {
  // An id of the wrong type is treated like a missing one, with the same key as the empty request
  // below.
  EXPECT_EQ(key_of(admin_call("tunnels.start", {{"id", 5}})), "core.missing.field.key.4f6f132a");
  EXPECT_EQ(key_of(admin_call("tunnels.stop", Json::object())), "core.missing.field.key.4f6f132a");
  EXPECT_EQ(key_of(admin_call("tunnels.start", {{"id", "nope"}})), "core.forward.not.found.6d57ea84");
  EXPECT_EQ(admin_call("tunnels.list").error().code, "method_not_found");
  auto missing_host = admin_call("tunnels.save", {{"rule", rule({{"host_id", "gone"}})}});
  EXPECT_EQ(missing_host.error().code, "operation_failed");
  EXPECT_EQ(missing_host.error().message, "Host not found");
  // A port given as a string is not converted; the save fails.
  EXPECT_EQ(admin_call("tunnels.save", {{"rule", {{"listen_port", "22"}}}}).error().code, "operation_failed");

  // A stored timed-out remote start with no live connection behind it, as
  // after a restart: stop reports the unknown result and records it.
  auto saved = admin_call("tunnels.save", {{"rule", rule({{"kind", "remote"}})}});
  ASSERT_TRUE(saved);
  Json stale = *saved;
  stale["error"] = "operation_timeout: SSH operation timed out.";
  // Writing to the store directly is needed because a save clears the error field. The record
  // keeps its own id as the key, so the stop below finds it.
  ASSERT_TRUE(core->store().put<Json>("forwards", stale["id"].get<std::string>(), stale));
  auto stopped = admin_call("tunnels.stop", {{"id", stale["id"]}});
  EXPECT_EQ(stopped.error().code, "result_unknown");
  EXPECT_EQ(key_of(stopped), "core.remote.result.unknown.the.original.connection.2c112184");
  // The first stop recorded its outcome, so the second finds nothing unresolved and simply reports
  // the rule as stopped.
  auto again = admin_call("tunnels.stop", {{"id", stale["id"]}});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)["state"], "stopped");
}

}  // namespace
}  // namespace tarno::testing
