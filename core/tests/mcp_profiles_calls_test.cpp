// The agents' SSH profile methods through Core::call, under grants saved
// with grants.save: the capability checks, enrollment of created hosts into
// their grant, revision checks, saved sessions and the delete guard.
#include <gtest/gtest.h>

#include <cctype>

#include "core_fixture.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/storage/groups.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/codec.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/host_profile.hpp"

namespace {

using tarno::protocol::Grant;
using tarno::protocol::HostProfile;
using tarno::testing::CoreTest;
using tarno::testing::Json;
using tarno::testing::Result;

// These texts are compared whole, so a change of wording in the core must be made here too.
constexpr const char* kConflict = "The profile changed. Call hosts.get for its current revision.";
// One text covers two refusals: a host that is not in the grant, and a grant without `exec` asking
// for a saved session's command.
constexpr const char* kOutside = "This access configuration is not authorized for the target host or capability";
constexpr const char* kNeedsGrant = "Connection profile management requires its own grant.";

// The ASSERT leaves only this helper, not the test that called it, so a loop goes on to its next
// case. The value is dumped only when the call succeeded against expectation.
void expect_error(const Result& result, const std::string& code, const std::string& message,
                  const std::string& what = "") {
  ASSERT_FALSE(result) << what << ": " << result->dump();
  EXPECT_EQ(result.error().code, code) << what;
  EXPECT_EQ(result.error().message, message) << what;
}

class McpProfiles : public CoreTest {
 protected:
  // The base set-up comes first because `enable_mcp` works on the core it prepares.
  void SetUp() override {
    CoreTest::SetUp();
    enable_mcp();
  }

  std::string grant_token(Json capabilities, Json hosts = Json::array(), bool full = false) {
    // An argument written as `{}` arrives as null, not as an empty list, as in `grant_token({},
    // {}, true)`. The grant is saved with lists in either case.
    if (capabilities.is_null()) capabilities = Json::array();
    if (hosts.is_null()) hosts = Json::array();
    return save_grant({{"name", "agent"}, {"hosts", hosts}, {"capabilities", capabilities}, {"full_access", full}})
        .token;
  }

  // Writes straight to the store, past the agent methods, so no grant gains the host and no
  // revision is checked. An existing host with the same id is replaced. The returned copy equals
  // the stored one, so its `revision()` can be sent as the expected revision.
  HostProfile put_host(const std::string& id, const std::string& address = "192.0.2.1") {
    HostProfile host;
    host.id = id;
    host.name = id;
    host.address = address;
    host.username = "ops";
    EXPECT_TRUE(core->store().put("hosts", id, host));
    return host;
  }

  // Two layers are folded into one: a failed read is reported as a test failure, while an absent
  // host is simply nullopt. Tests that use `->` on the result rely on the host being there.
  std::optional<HostProfile> stored(const std::string& id) {
    auto host = core->store().get<HostProfile>("hosts", id);
    EXPECT_TRUE(host);
    return host ? *host : std::nullopt;
  }

  // `grant_token` hands out only the token, and the store keeps its hash, so the grant is found by
  // hashing the token again.
  Grant stored_grant(const std::string& token) {
    auto grants = core->store().list<Grant>("grants");
    EXPECT_TRUE(grants);
    for (auto& grant : grants.value())
      if (grant.token_hash == tarno::core::permissions::hash_token(token)) return grant;
    ADD_FAILURE() << "no grant";
    return {};
  }

  // Tests compare this before and after a call: it must grow on a change and stay the same on a
  // read.
  std::uint64_t configuration_version() { return core->events().versions().configuration; }
};

TEST_F(McpProfiles, EveryMethodNeedsAGrantWithProfilesManage) {
  put_host("h1");
  // The grant includes the host and three other capabilities, so the lack of `profiles.manage` is
  // the one reason for the refusal.
  const std::string token = grant_token({"exec", "terminal", "connections"}, {"h1"});
  // One object holds the fields of all the methods, so no call can fail for a missing field
  // instead.
  const Json params{{"id", "h1"},        {"expected_revision", "x"}, {"name", "n"},
                    {"address", "a"},    {"username", "u"},          {"group", "g"},
                    {"profile_id", "p"}, {"profile", Json::object()}};
  for (const char* method : {"mcp.host_get", "mcp.host_create", "mcp.host_update", "mcp.host_rename", "mcp.host_move",
                             "mcp.host_delete", "mcp.group_create", "mcp.ssh.profile.list", "mcp.ssh.profile.get",
                             "mcp.ssh.profile.save", "mcp.ssh.profile.delete"}) {
    expect_error(call(token, method, params), "permission_denied", kNeedsGrant, method);
    // The desktop's credential is refused as well, with a different text, since these methods act
    // under an agent's grant.
    expect_error(admin_call(method, params), "permission_denied", "Use a registered MCP credential.", method);
  }
  // Create and delete were both among the calls, so the host must still be there and still be the
  // only one.
  EXPECT_TRUE(stored("h1"));
  EXPECT_EQ(core->store().count("hosts").value(), 1u);
}

TEST_F(McpProfiles, CreatedHostJoinsTheLimitedGrant) {
  // The grant starts with no hosts, so the one found in it later was put there by the create call.
  const std::string token = grant_token({"profiles.manage"});
  const auto before = configuration_version();
  auto created = call(token, "mcp.host_create",
                      {{"name", "  web  "},
                       {"address", "example.com "},
                       {"username", "deploy"},
                       {"group", "prod"},
                       {"port", 2222},
                       {"timeout", 30}});
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_GT(configuration_version(), before);

  const std::string id = (*created)["id"];
  auto host = stored(id);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->name, "web");
  EXPECT_EQ(host->address, "example.com");
  EXPECT_EQ(host->port, 2222);
  EXPECT_EQ(host->group, "prod");
  // No authentication was given; "agent" is the default.
  EXPECT_EQ(host->auth, "agent");
  EXPECT_EQ(host->options.at("timeout"), 30);
  // The whole object is compared, so an added member fails here too. The timeout is stored under
  // the options and is not part of this answer.
  EXPECT_EQ(*created, (Json{{"id", id},
                            {"name", "web"},
                            {"address", "example.com"},
                            {"port", 2222},
                            {"username", "deploy"},
                            {"group", "prod"},
                            {"auth", "agent"},
                            {"revision", host->revision()}}));

  const Grant grant = stored_grant(token);
  EXPECT_EQ(grant.hosts, std::vector<std::string>{id});

  // The grant reaches what it created, and nothing more is shown to it.
  const auto version = configuration_version();
  auto got = call(token, "mcp.host_get", {{"id", id}});
  ASSERT_TRUE(got) << got.error().message;
  // A read must not count as a configuration change.
  EXPECT_EQ(configuration_version(), version);
  EXPECT_EQ((*got)["jumps"], Json::array());
  EXPECT_EQ((*got)["options"], (Json{{"timeout", 30}}));
  // Under a limited grant these members are absent, not null. With full access they are present,
  // and null when unset.
  EXPECT_FALSE(got->contains("proxy_id"));
  EXPECT_FALSE(got->contains("identity_id"));
}

TEST_F(McpProfiles, CreateInputRules) {
  const std::string token = grant_token({"profiles.manage"});
  // A valid set of fields; each case spoils one of them, so the refusal belongs to that field.
  const Json base{{"name", "n"}, {"address", "a.example"}, {"username", "u"}};
  const char* invalid = "Invalid SSH profile name, address, account, group, or port.";
  // The ports are the nearest values outside 1 to 65535. In the address, the bytes c2 80 are the
  // UTF-8 form of U+0080. Its literal is split before the b, which would otherwise be read as a
  // further hex digit of the escape.
  struct Case {
    const char* what;
    Json changes;
  } refused[] = {
      {"port 0", {{"port", 0}}},
      {"port 65536", {{"port", 65536}}},
      {"control character in the name", {{"name", "a\tb"}}},
      {"control character in the group", {{"group", "g\x7f"}}},
      {"C1 control in the address",
       {{"address",
         "a\xc2\x80"
         "b"}}},
  };
  for (const auto& c : refused) {
    // A fresh copy for each case keeps one bad value from carrying over into the next.
    Json params = base;
    params.update(c.changes);
    expect_error(call(token, "mcp.host_create", params), "invalid_input", invalid, c.what);
  }
  Json missing = base;
  missing.erase("username");
  expect_error(call(token, "mcp.host_create", missing), "invalid_input", "Missing field: username");
  EXPECT_EQ(core->store().count("hosts").value(), 0u);

  Json port_text = base;
  // A port given as text counts as not given: the result is the default 22, neither 2222 nor a
  // refusal. This differs from a number out of range, which is refused.
  port_text["port"] = "2222";
  auto created = call(token, "mcp.host_create", port_text);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ((*created)["port"], 22);
}

TEST_F(McpProfiles, StaleRevisionIsAConflictAndChangesNothing) {
  const std::string token = grant_token({"profiles.manage", "exec"}, {}, true);
  put_host("h1");
  const std::string first = stored("h1")->revision();

  // This first change makes `first` stale, which the cases below depend on.
  auto updated = call(token, "mcp.host_update", {{"id", "h1"}, {"expected_revision", first}, {"address", "192.0.2.9"}});
  ASSERT_TRUE(updated) << updated.error().message;
  const std::string second = (*updated)["revision"];
  EXPECT_NE(second, first);
  EXPECT_EQ(second, stored("h1")->revision());

  struct Case {
    const char* method;
    Json params;
  } stale[] = {
      {"mcp.host_update", {{"address", "192.0.2.10"}}},
      {"mcp.host_rename", {{"name", "other"}}},
      {"mcp.host_move", {{"group", "g"}}},
      {"mcp.host_delete", Json::object()},
      {"mcp.ssh.profile.save",
       {{"profile", {{"name", "s"}, {"directory", ""}, {"command", ""}, {"run_on_reconnect", false}}}}},
      {"mcp.ssh.profile.delete", {{"profile_id", "p"}}},
  };
  // Each method is tried twice, with the stale revision and with the current one in the wrong
  // letter case. The calls are otherwise complete enough to reach the revision check.
  for (auto& c : stale) {
    c.params["id"] = "h1";
    c.params["expected_revision"] = first;
    expect_error(call(token, c.method, c.params), "revision_conflict", kConflict, c.method);
    // Upper-case hex names the same bytes but is not the revision.
    Json upper = c.params;
    // The current revision is used, so only the letter case is wrong: revisions are compared as
    // text.
    std::string text = second;
    for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper["expected_revision"] = text;
    expect_error(call(token, c.method, upper), "revision_conflict", kConflict, c.method);
  }
  EXPECT_EQ(stored("h1")->revision(), second);
  // Leaving the revision out is an input error, so a caller cannot skip the check by omitting it.
  expect_error(call(token, "mcp.host_update", {{"id", "h1"}, {"address", "x"}}), "invalid_input",
               "Missing field: expected_revision");

  // `second` is still accepted after all the refusals, and the spaces around the new name are cut.
  auto renamed = call(token, "mcp.host_rename", {{"id", "h1"}, {"expected_revision", second}, {"name", "  db  "}});
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(stored("h1")->name, "db");
}

TEST_F(McpProfiles, HostsOutsideTheGrantAreRefused) {
  put_host("mine");
  put_host("theirs");
  const std::string limited = grant_token({"profiles.manage", "exec"}, {"mine"});
  for (const char* method : {"mcp.host_get", "mcp.ssh.profile.list", "mcp.host_delete", "mcp.host_update"}) {
    // The revision sent is the right one, so the refusal is about access and not a conflict.
    expect_error(call(limited, method, {{"id", "theirs"}, {"expected_revision", stored("theirs")->revision()}}),
                 "permission_denied", kOutside, method);
    // No revision is sent here, yet update and delete still answer with the access refusal: access
    // is checked before the missing field.
    expect_error(call(limited, method, {{"id", "local"}}), "permission_denied", kOutside, method);
  }
  EXPECT_TRUE(stored("theirs"));
  EXPECT_TRUE(call(limited, "mcp.host_get", {{"id", "mine"}}));

  // Full access needs neither the capability nor the host listed. It also learns that a host does
  // not exist, where the limited grant above got the access refusal for an id that is not stored.
  const std::string full = grant_token({}, {}, true);
  EXPECT_TRUE(call(full, "mcp.host_get", {{"id", "theirs"}}));
  expect_error(call(full, "mcp.host_get", {{"id", "gone"}}), "not_found", "SSH profile is unavailable.");
  expect_error(call(full, "mcp.host_get", Json::object()), "invalid_input", "Missing field: id");
}

// Reads answer from the hosts held since the last configuration change:
// every change after a read, by the agent, the desktop or the store itself,
// is seen by the next read.
TEST_F(McpProfiles, HostReadsFollowEveryChange) {
  put_host("h");
  const std::string token = grant_token({"profiles.manage"}, {}, true);
  // Each use makes a new call, so the checks below never look at an earlier answer.
  auto read = [&] { return call(token, "mcp.host_get", {{"id", "h"}}); };
  // This read comes before any change so that there are held hosts which could go stale.
  ASSERT_TRUE(read());
  EXPECT_EQ((*read())["name"], "h");

  ASSERT_TRUE(call(token, "mcp.host_rename",
                   {{"id", "h"}, {"name", "renamed"}, {"expected_revision", stored("h")->revision()}}));
  EXPECT_EQ((*read())["name"], "renamed");

  // The change goes past every method, so the held hosts have to follow the store itself.
  HostProfile changed = *stored("h");
  changed.address = "198.51.100.7";
  ASSERT_TRUE(core->store().put("hosts", "h", changed));
  EXPECT_EQ((*read())["address"], "198.51.100.7");

  ASSERT_TRUE(admin_call("hosts.delete", {{"id", "h"}}));
  expect_error(read(), "not_found", "SSH profile is unavailable.");
  // The host returns under the same id after a read found nothing, so an absence must not be held
  // on to either.
  put_host("h");
  EXPECT_EQ((*read())["name"], "h");
}

TEST_F(McpProfiles, HostGetShowsJumpsAndIdentitiesByGrant) {
  put_host("j1");
  put_host("j2");
  HostProfile host = put_host("h");
  // "local" stands between two stored hosts and is shown to neither grant; the order of the others
  // is kept.
  host.jumps = {"j1", "local", "j2"};
  host.identity_id = "ident";
  host.options = {{"timeout", 20}, {"keepalive", 5}, {"identities_only", true}};
  ASSERT_TRUE(core->store().put("hosts", "h", host));

  auto limited = call(grant_token({"profiles.manage"}, {"h", "j1"}), "mcp.host_get", {{"id", "h"}});
  ASSERT_TRUE(limited) << limited.error().message;
  // Braces around a single string build an array of one element, so this compares with a list and
  // not with a string. j2 is left out because the grant does not include it.
  EXPECT_EQ((*limited)["jumps"], (Json{"j1"}));
  EXPECT_FALSE(limited->contains("identity_id"));
  // `identities_only` is withheld along with the identity.
  EXPECT_EQ((*limited)["options"], (Json{{"keepalive", 5}, {"timeout", 20}}));

  auto full = call(grant_token({}, {}, true), "mcp.host_get", {{"id", "h"}});
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ((*full)["jumps"], (Json{"j1", "j2"}));
  EXPECT_EQ((*full)["identity_id"], "ident");
  EXPECT_EQ((*full)["proxy_id"], nullptr);
  EXPECT_EQ((*full)["revision"], host.revision());
}

TEST_F(McpProfiles, SavedSessionsNeedExec) {
  HostProfile host = put_host("h");
  host.terminal_profiles = {{"s1", "Logs", "/var/log", "tail -f syslog", false}};
  ASSERT_TRUE(core->store().put("hosts", "h", host));
  const std::string revision = host.revision();

  const std::string without = grant_token({"profiles.manage"}, {"h"});
  auto listed = call(without, "mcp.ssh.profile.list", {{"id", "h"}});
  ASSERT_TRUE(listed) << listed.error().message;
  // Without `exec` the agent learns only how long the command is: "tail -f syslog" has 14 bytes.
  EXPECT_EQ(*listed, (Json{{"items", Json::array({{{"id", "s1"},
                                                   {"name", "Logs"},
                                                   {"directory", "/var/log"},
                                                   {"command_bytes", 14},
                                                   {"run_on_reconnect", false}}})},
                           {"revision", revision}}));
  // An empty profile would be refused as input if it were looked at, so the answer shows that the
  // capability is checked first.
  const Json params{{"id", "h"}, {"expected_revision", revision}, {"profile_id", "s1"}, {"profile", Json::object()}};
  for (const char* method : {"mcp.ssh.profile.get", "mcp.ssh.profile.save", "mcp.ssh.profile.delete"})
    expect_error(call(without, method, params), "permission_denied", kOutside, method);
  EXPECT_EQ(stored("h")->revision(), revision);

  const std::string with = grant_token({"profiles.manage", "exec"}, {"h"});
  auto got = call(with, "mcp.ssh.profile.get", {{"id", "h"}, {"profile_id", "s1"}});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)["profile"]["command"], "tail -f syslog");
  expect_error(call(with, "mcp.ssh.profile.get", {{"id", "h"}, {"profile_id", "nope"}}), "not_found",
               "The saved SSH session is unavailable.");
}

TEST_F(McpProfiles, SavingSessionsAppendsReplacesAndRefusesUnknownIds) {
  HostProfile host = put_host("h");
  host.terminal_profiles = {{"s1", "Logs", "", "", false}, {"s2", "Shell", "", "", false}};
  ASSERT_TRUE(core->store().put("hosts", "h", host));
  const std::string token = grant_token({"profiles.manage", "exec"}, {"h"});
  // The revision is read anew for each save, so earlier saves cannot cause a conflict and each
  // refusal below is about the profile itself.
  auto save = [&](Json profile) {
    return call(token, "mcp.ssh.profile.save",
                {{"id", "h"}, {"expected_revision", stored("h")->revision()}, {"profile", profile}});
  };

  // A profile without an id is added at the end and gets a new id, whose 36 characters are the
  // length of a UUID in text form.
  auto appended = save({{"name", "Deploy"}, {"directory", "/srv"}, {"command", "make"}, {"run_on_reconnect", true}});
  ASSERT_TRUE(appended) << appended.error().message;
  const std::string fresh = (*appended)["profile_id"];
  EXPECT_EQ(fresh.size(), 36u);
  ASSERT_EQ(stored("h")->terminal_profiles.size(), 3u);
  EXPECT_EQ(stored("h")->terminal_profiles[2].id, fresh);
  EXPECT_EQ((*appended)["revision"], stored("h")->revision());

  // A known id replaces that session in its place: s1 stays at index 0 and the count stays three.
  auto replaced =
      save({{"id", "s1"}, {"name", "Logs 2"}, {"directory", ""}, {"command", ""}, {"run_on_reconnect", false}});
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ((*replaced)["profile_id"], "s1");
  EXPECT_EQ(stored("h")->terminal_profiles[0].name, "Logs 2");
  EXPECT_EQ(stored("h")->terminal_profiles.size(), 3u);

  const auto before = stored("h")->revision();
  // An unknown id is refused and not added under that id; only a missing id adds a session.
  expect_error(save({{"id", "s9"}, {"name", "x"}, {"directory", ""}, {"command", ""}, {"run_on_reconnect", false}}),
               "not_found", "The saved SSH session is unavailable.");
  auto not_object = save("text");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().code, "invalid_input");
  auto incomplete = save({{"name", "x"}});
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().code, "invalid_input");
  expect_error(save({{"name", "bad\x01"}, {"directory", ""}, {"command", ""}, {"run_on_reconnect", false}}),
               "invalid_input", "Check the SSH session name, directory and startup command.");
  // One comparison covers all the refusals since `before`: none of them wrote anything.
  EXPECT_EQ(stored("h")->revision(), before);

  // Deleting an absent session succeeds and removes nothing, unlike getting or saving one with an
  // unknown id.
  auto removed_none =
      call(token, "mcp.ssh.profile.delete", {{"id", "h"}, {"expected_revision", before}, {"profile_id", "absent"}});
  ASSERT_TRUE(removed_none) << removed_none.error().message;
  EXPECT_EQ(stored("h")->terminal_profiles.size(), 3u);
  auto removed = call(token, "mcp.ssh.profile.delete",
                      {{"id", "h"}, {"expected_revision", stored("h")->revision()}, {"profile_id", "s2"}});
  ASSERT_TRUE(removed) << removed.error().message;
  ASSERT_EQ(stored("h")->terminal_profiles.size(), 2u);
  // With s2 gone, the added session moves from index 2 to 1, and the others keep their order.
  EXPECT_EQ(stored("h")->terminal_profiles[1].id, fresh);
}

TEST_F(McpProfiles, MoveAndRename) {
  HostProfile host = put_host("h");
  host.group = "prod";
  ASSERT_TRUE(core->store().put("hosts", "h", host));
  const std::string token = grant_token({"profiles.manage"}, {"h"});
  // Spaces alone are cut to an empty group, which takes the host out of its group. A blank name,
  // in contrast, is refused below.
  auto moved = call(token, "mcp.host_move", {{"id", "h"}, {"expected_revision", host.revision()}, {"group", "  "}});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(stored("h")->group, "");
  // The parameters hold both a name and a group, so the same call fits both methods. Spaces at the
  // ends are cut, but a line break inside the text is refused.
  for (const char* method : {"mcp.host_rename", "mcp.host_move"}) {
    expect_error(
        call(token, method,
             {{"id", "h"}, {"expected_revision", stored("h")->revision()}, {"name", "a\nb"}, {"group", "a\nb"}}),
        "invalid_input", "The name contains a control character.", method);
  }
  // A rename to a blank name is the host validation's refusal.
  auto blank =
      call(token, "mcp.host_rename", {{"id", "h"}, {"expected_revision", stored("h")->revision()}, {"name", " "}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "Name, address, username, and a valid port are required");
}

TEST_F(McpProfiles, DeleteRefusedWhileADatabaseProfileTunnelsThroughTheHost) {
  put_host("h");
  const std::string token = grant_token({"profiles.manage"}, {"h"});
  for (const char* kind : {"redis_profiles", "database_profiles"}) {
    // The record holds no more than its id and `ssh_host_id`, the member by which it refers to the
    // host.
    ASSERT_TRUE(core->store().put(kind, "p", Json{{"id", "p"}, {"ssh_host_id", "h"}}));
    expect_error(call(token, "mcp.host_delete", {{"id", "h"}, {"expected_revision", stored("h")->revision()}}),
                 "profile_in_use", "A saved database profile references this SSH host.", kind);
    // Removing it each time shows that either kind blocks the delete by itself, and clears the way
    // for the delete below.
    ASSERT_TRUE(core->store().remove(kind, "p"));
  }
  EXPECT_TRUE(stored("h"));

  const auto before = configuration_version();
  auto deleted = call(token, "mcp.host_delete", {{"id", "h"}, {"expected_revision", stored("h")->revision()}});
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(*deleted, (Json{{"id", "h"}, {"deleted", true}}));
  EXPECT_FALSE(stored("h"));
  EXPECT_GT(configuration_version(), before);
  // The delete leaves the grant's list as it was, so code that reads `hosts` from a grant can meet
  // ids without a stored host.
  EXPECT_EQ(stored_grant(token).hosts, std::vector<std::string>{"h"});
}

TEST_F(McpProfiles, GroupCreate) {
  const std::string token = grant_token({"profiles.manage"});
  auto created = call(token, "mcp.group_create", {{"name", "  Ops  "}});
  ASSERT_TRUE(created) << created.error().message;
  // The answer is a bare true, without a record of the group.
  EXPECT_EQ(*created, true);
  auto names = core->store().group_names(tarno::core::storage::groups::Scope::terminal);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"Ops"});
  // The first name was stored without its spaces, so the plain "Ops" is a duplicate.
  auto again = call(token, "mcp.group_create", {{"name", "Ops"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "group_exists");
  expect_error(call(token, "mcp.group_create", {{"name", " "}}), "invalid_input",
               "Use a nonempty group name of up to 256 bytes without control characters.");
}

}  // namespace
