// The desktop's state snapshots through the real tarnod: everything on the
// first call, nothing when nothing moved, only what moved after a change,
// everything again after a restart, and no snapshot for an agent.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon_calls.hpp"
#include "tarno/core/files/durable.hpp"
#include "running_tarnod.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The agent presents this text itself, while the grant row holds its content_revision. Both must
// come from the same constant, or the refusal tested below would be for an unknown token.
constexpr const char* kAgentToken = "snapshot-agent-token";

// nlohmann::json keeps the keys of an object sorted, so the result is alphabetical and each list
// it is compared with must be written in that order.
json keys_of(const json& object) {
  json out = json::array();
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// What a client sends back of an answer of snapshot.sync.
json sent_back(const json& answer) {
  // The tests send this unchanged for a client that is up to date, or drop and spoil members of it
  // for one that is not.
  return {{"config_revision", answer["config_revision"]},
          {"event_instance", answer["events"]["instance_id"]},
          {"resources", answer["events"]["resources"]}};
}

class SnapshotsTarnod : public RunningTarnodTest {
 protected:
  // The id belongs to one run of the daemon, so it has to be asked for again after a restart.
  std::string instance() { return result("hello")["instance_id"]; }
};

// These two lists are the members of a full answer. snapshot.sync puts them under "configuration"
// and "runtime", whereas snapshot has them side by side in one object.
const json kConfigurationMembers = json::array({"database_group_order", "database_groups", "database_profiles",
                                                "grants", "group_order", "groups", "hosts", "identities", "protocol",
                                                "proxies", "redis_profiles", "serial_profiles", "settings", "version"});
const json kRuntimeMembers = json::array({"connections", "forwards", "sessions", "transfer_batches", "transfers"});

TEST_F(SnapshotsTarnod, SyncSendsOnlyWhatMoved) {
  const json first = result("snapshot.sync");
  ASSERT_TRUE(first.is_object()) << first.dump();
  EXPECT_EQ(keys_of(first), json::array({"config_revision", "configuration", "events", "runtime", "workspace"}));
  const std::string run = instance();
  const std::string text = first["config_revision"];
  ASSERT_TRUE(text.starts_with(run + ":")) << text;
  // The revision is the instance id, a colon and a counter: with the id "ab" and the text "ab:7",
  // substr(3) leaves "7". stoull would stop quietly at a trailing character, so the text is
  // rebuilt from its parts and compared.
  const std::uint64_t counter = std::stoull(text.substr(run.size() + 1));
  EXPECT_EQ(text, run + ":" + std::to_string(counter));
  EXPECT_EQ(keys_of(first["configuration"]), kConfigurationMembers);
  EXPECT_EQ(first["configuration"]["version"], "0.4.0");
  EXPECT_EQ(first["configuration"]["protocol"], 4);
  EXPECT_EQ(first["configuration"]["hosts"], json::array());
  EXPECT_EQ(first["configuration"]["group_order"], json::object());
  EXPECT_EQ(first["configuration"]["settings"], result("settings.defaults"));
  EXPECT_EQ(first["workspace"], result("workspace.snapshot"));
  EXPECT_EQ(keys_of(first["runtime"]), kRuntimeMembers);
  EXPECT_EQ(first["events"]["instance_id"], run);
  EXPECT_EQ(first["events"]["resync"], false);
  EXPECT_EQ(keys_of(first["events"]["resources"]), json::array({"configuration", "connections", "notifications",
                                                                "recordings", "sessions", "transfers", "workspace"}));

  const json same = result("snapshot.sync", sent_back(first));
  // What has not moved is sent as null for the configuration and the workspace, but as an empty
  // object for the runtime.
  EXPECT_EQ(same["configuration"], nullptr);
  EXPECT_EQ(same["workspace"], nullptr);
  EXPECT_EQ(same["runtime"], json::object());
  EXPECT_EQ(same["config_revision"], first["config_revision"]);
  EXPECT_EQ(same["events"], first["events"]);

  // The text alone decides the configuration; counters of another form or
  // run only make the rest come in full.
  const json text_only = result("snapshot.sync", {{"config_revision", first["config_revision"]}});
  EXPECT_EQ(text_only["configuration"], nullptr);
  EXPECT_TRUE(text_only["workspace"].is_object());
  EXPECT_EQ(keys_of(text_only["runtime"]), kRuntimeMembers);
  json partial = sent_back(first);
  // One missing counter is enough to discard the whole set: the workspace and every runtime list
  // come back, not just the transfers.
  partial["resources"].erase("transfers");
  const json unread = result("snapshot.sync", partial);
  EXPECT_TRUE(unread["workspace"].is_object());
  EXPECT_EQ(keys_of(unread["runtime"]), kRuntimeMembers);
  json bad_types = sent_back(first);
  // Members of the wrong type are not an error. They match nothing, so the client gets everything
  // as on a first call.
  bad_types["config_revision"] = 1;
  bad_types["event_instance"] = 2;
  const json full = result("snapshot.sync", bad_types);
  EXPECT_TRUE(full["configuration"].is_object());
  EXPECT_TRUE(full["workspace"].is_object());

  // A saved setting: the configuration again, with the next revision, and
  // the lists that follow the configuration counter.
  result("settings.update", {{"concurrency", 2}});
  // Nothing has changed since `first` except this setting, so its counters still serve as the
  // baseline. One update moves the revision by exactly one, from 7 to 8 for instance.
  const json saved = result("snapshot.sync", sent_back(first));
  EXPECT_EQ(saved["config_revision"], run + ":" + std::to_string(counter + 1));
  EXPECT_EQ(saved["configuration"]["settings"]["concurrency"], 2);
  EXPECT_EQ(saved["workspace"], nullptr);
  EXPECT_EQ(keys_of(saved["runtime"]), json::array({"connections", "forwards"}));
  EXPECT_GT(saved["events"]["revision"], first["events"]["revision"]);

  // A terminal moves the sessions and the workspace, nothing else.
  result("settings.update", {{"shell", "/bin/sh"}});
  const json before_terminal = result("snapshot.sync");
  const json session = open_terminal(*daemon, {{"target", "local"}});
  ASSERT_TRUE(session.is_object());
  const json opened = result("snapshot.sync", sent_back(before_terminal));
  EXPECT_EQ(opened["configuration"], nullptr);
  EXPECT_TRUE(opened["workspace"].is_object());
  ASSERT_TRUE(opened["runtime"].contains("sessions")) << opened["runtime"].dump();
  EXPECT_FALSE(opened["runtime"].contains("transfers"));
  EXPECT_FALSE(opened["runtime"].contains("connections"));
  ASSERT_EQ(opened["runtime"]["sessions"].size(), 1u);
  EXPECT_EQ(opened["runtime"]["sessions"][0]["id"], session["id"]);
  result("terminal.close", {{"id", session["id"]}});

  // This answer is complete for the old run. Sent to the next one, its counters must not count,
  // even where the numbers happen to agree, because the instance id differs.
  const json last = result("snapshot.sync");
  restart();
  const json again = result("snapshot.sync", sent_back(last));
  EXPECT_NE(again["events"]["instance_id"], last["events"]["instance_id"]);
  EXPECT_TRUE(again["configuration"].is_object());
  EXPECT_TRUE(again["workspace"].is_object());
  EXPECT_EQ(keys_of(again["runtime"]), kRuntimeMembers);
  EXPECT_TRUE(again["config_revision"].get<std::string>().starts_with(instance() + ":"));
}

TEST_F(SnapshotsTarnod, ForwardsCarryTheirLiveState) {
  // The empty id asks for a new record, and the rule below has to name the id that comes back.
  const json host = result("hosts.save", {{"host",
                                           {{"id", ""},
                                            {"name", "gateway"},
                                            {"address", "127.0.0.1"},
                                            {"port", 22},
                                            {"username", "root"},
                                            {"auth", "agent"}}}});
  const std::string host_id = host.value("id", "");
  ASSERT_FALSE(host_id.empty()) << host.dump();
  // The baseline is taken after the host is saved, so the difference comes from the forwarding
  // rule alone.
  const json before = result("snapshot.sync");
  const json saved = result("tunnels.save", {{"rule",
                                              {{"name", "web"},
                                               {"host_id", host_id},
                                               {"listen_address", "127.0.0.1"},
                                               {"listen_port", 18080},
                                               {"target_address", "127.0.0.1"},
                                               {"target_port", 80}}}});
  const json after = result("snapshot.sync", sent_back(before));
  ASSERT_EQ(keys_of(after["runtime"]), json::array({"connections", "forwards"})) << after["runtime"].dump();
  ASSERT_EQ(after["runtime"]["forwards"].size(), 1u);
  EXPECT_EQ(after["runtime"]["forwards"][0]["id"], saved["id"]);
  // Saving a rule does not start it.
  EXPECT_EQ(after["runtime"]["forwards"][0]["state"], "stopped");
  // The list is empty but present: a list is sent when its counter has moved, whatever it holds.
  EXPECT_EQ(after["runtime"]["connections"], json::array());
  EXPECT_EQ(after["configuration"]["hosts"].size(), 1u);

  // The desktop reads one rule with the revision an agent's edit names.
  const json got = result("tunnels.get", {{"id", saved["id"]}});
  EXPECT_EQ(got["rule"], saved);
  ASSERT_TRUE(got["revision"].is_string()) << got.dump();
  EXPECT_EQ(got["revision"].get<std::string>().size(), 64u);
  EXPECT_EQ(answer("tunnels.get", {{"id", "missing"}})["error"]["code"], "not_found");
}

TEST_F(SnapshotsTarnod, SnapshotHasTheConfigurationAndTheRuntime) {
  // The row is written straight into the database file, so the daemon is stopped first and reads
  // the grant when it is launched again. The launch in SetUp has already created the metadata
  // table that the INSERT needs.
  stop();
  // The stored grant holds more than the daemon will report: a token hash, the shared terminal
  // identity, the host "local", files.read and two roots.
  const std::string grant = std::string(R"({"id":"g1","name":"agent","token_hash":")") +
                            core::files::content_revision(kAgentToken) +
                            R"(","full_access":false,"shared_terminal_identity":true,"hosts":["local","h1"],)"
                            R"("capabilities":["files.read","terminal"],"roots":["/a","/b"]})";
  const fs::path sql = dir / "grant.sql";
  {
    // The statement goes through a file because the double quotes of the JSON would not survive on
    // the shell's command line. The single quotes of the SQL hold as long as the grant contains no
    // apostrophe.
    FILE* f = std::fopen(sql.c_str(), "w");
    ASSERT_TRUE(f);
    const std::string text = "INSERT INTO metadata VALUES('grants','g1','" + grant + "');\n";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  const std::string command = "sqlite3 " + (data() / "tarno.sqlite").string() + " < " + sql.string();
  // A missing sqlite3 or an unreadable script makes the shell return a nonzero status, so the test
  // stops here rather than at a confusing comparison later.
  ASSERT_EQ(std::system(command.c_str()), 0);
  launch();

  const json whole = result("snapshot");
  json want = kConfigurationMembers;
  for (const auto& member : kRuntimeMembers) want.push_back(member);
  // The appended runtime names have to be sorted in: "connections", for one, belongs ahead of
  // "database_group_order".
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys_of(whole), want);
  ASSERT_EQ(whole["grants"].size(), 1u);
  // The token hash is blanked, the shared identity is off, "local" and files.read are gone and the
  // roots are empty, while the id, the name, the host h1 and the terminal capability stay as
  // stored.
  EXPECT_EQ(whole["grants"][0], (json{{"id", "g1"},
                                      {"name", "agent"},
                                      {"token_hash", ""},
                                      {"full_access", false},
                                      {"shared_terminal_identity", false},
                                      {"hosts", {"h1"}},
                                      {"capabilities", {"terminal"}},
                                      {"roots", json::array()}}));
  // Both calls have to show the grant in this reduced form.
  EXPECT_EQ(result("snapshot.sync")["configuration"]["grants"], whole["grants"]);

  // An agent's token, valid once MCP is on, is refused before any work.
  result("settings.update", {{"mcp_enabled", true}});
  auto client = daemon->connect();
  ASSERT_TRUE(client);
  for (const char* method : {"snapshot", "snapshot.sync"}) {
    // The fixture's helpers call as the administrator, so the agent's token is passed on a
    // connection of the test's own. Reading the state is refused just as a change would be.
    auto got = client->call(method, json::object(), kAgentToken);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["error"].value("code", ""), "permission_denied") << method << got->dump();
    EXPECT_EQ((*got)["error"].value("message", ""), "This action requires UI administration privileges") << method;
  }
}

}  // namespace
}  // namespace tarno::daemon::testing
