// The access checks of grants: token hashes, the agent view, hosts,
// capabilities, desktop-only methods, path roots, Core::allowed and
// Core::grant.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/protocol/capabilities.hpp"
#include "tarno/protocol/grant.hpp"

namespace {

namespace permissions = tarno::core::permissions;
using tarno::protocol::Grant;
using tarno::testing::CoreTest;
using tarno::testing::Json;

// Two UUID texts joined without a separator, 36 + 36 = 72 characters, the same length the tests
// below expect of the admin token.
const std::string kToken = "3f1c2b9a-6d4e-4f1a-9b2c-7e8d9f0a1b2c5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";

// The narrowest grant the tests start from: one host, one capability, and only the hash of kToken.
// Tests that need something wider change the returned copy, so one test cannot affect another.
Grant limited() {
  Grant g;
  g.id = "g1";
  g.name = "limited";
  g.token_hash = permissions::hash_token(kToken);
  g.hosts = {"H"};
  g.capabilities = {"terminal"};
  return g;
}

// Both lists are emptied on purpose. Whatever this grant is allowed must then come from
// full_access alone, not from entries left over from limited().
Grant full() {
  Grant g = limited();
  g.full_access = true;
  g.hosts.clear();
  g.capabilities.clear();
  return g;
}

TEST(Permissions, HashTokenIsLowerHexSha256) {
  // Fixed digests instead of a second computation, so a change of algorithm, letter case or length
  // shows up here. Stored grants hold these hashes, and a different result would no longer match
  // them.
  EXPECT_EQ(permissions::hash_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(permissions::hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Each token's own hash, whatever token this thread hashed before it:
// one that differs only in its last byte, a longer or shorter one, the
// empty one, the same one again.
TEST(Permissions, AgentTokenHashIsEachTokensOwn) {
  // The order is the point of this list. Neighbours are equal or nearly equal, and the last entry
  // repeats the first after six others, so a hash remembered from an earlier call and returned for
  // the wrong token is caught.
  const char* const tokens[] = {"tok-aaaa", "tok-aaab", "tok-aaab", "tok-aaa", "tok-aaaab", "", "", "tok-aaaa"};
  for (const char* token : tokens)
    EXPECT_EQ(permissions::agent_token_hash(token), permissions::hash_token(token)) << token;
}

TEST(Permissions, AgentViewDropsLocalFileCapabilitiesRootsAndSharedIdentity) {
  Grant stored = limited();
  stored.shared_terminal_identity = true;
  // "local" occurs twice, apart from each other, so removing only the first match would fail. The
  // expected {"H", "K"} also fixes that the remaining hosts keep their order; the capabilities are
  // checked the same way.
  stored.hosts = {"local", "H", "local", "K"};
  stored.capabilities = {"files.write", "terminal", "files.read", "exec"};
  stored.roots = {"/srv"};
  const Grant view = permissions::agent_grant(stored);
  EXPECT_FALSE(view.shared_terminal_identity);
  EXPECT_EQ(view.hosts, (std::vector<std::string>{"H", "K"}));
  EXPECT_EQ(view.capabilities, (std::vector<std::string>{"terminal", "exec"}));
  EXPECT_TRUE(view.roots.empty());
  // The hash passes through unchanged, so the view still belongs to the token it was looked up by.
  EXPECT_EQ(view.token_hash, stored.token_hash);
}

TEST(Permissions, CapabilitiesAndHosts) {
  // full_access stands in for the empty lists, but within bounds: "files.read" and a name that is
  // no capability are still refused, and so is the host "local". Other host texts pass without
  // being looked up.
  const Grant f = full();
  EXPECT_TRUE(permissions::has_capability(f, "exec"));
  EXPECT_TRUE(permissions::has_capability(f, "serial.manage"));
  EXPECT_FALSE(permissions::has_capability(f, "files.read"));
  EXPECT_FALSE(permissions::has_capability(f, "anything"));
  EXPECT_FALSE(permissions::allows_host(f, "local"));
  EXPECT_TRUE(permissions::allows_host(f, "any text"));

  Grant l = limited();
  // Listing a file capability does not grant it. has_capability refuses "files.read" even when a
  // stored grant names it, independent of the trimming in agent_grant.
  l.capabilities.push_back("files.read");
  EXPECT_FALSE(permissions::has_capability(l, "files.read"));
  EXPECT_TRUE(permissions::has_capability(l, "terminal"));
  // Capabilities and hosts are compared exactly, including case: "Terminal" is not "terminal" and
  // "h" is not "H".
  EXPECT_FALSE(permissions::has_capability(l, "Terminal"));
  EXPECT_TRUE(permissions::allows_host(l, "H"));
  EXPECT_FALSE(permissions::allows_host(l, "h"));
}

TEST(Permissions, Authorize) {
  struct Case {
    Grant grant;
    std::string token, target, capability;
    bool allowed;
  };
  // Token, target and capability must all pass. Each refused row differs from an allowed one in a
  // single value, for example "K" instead of "H", so a row fails for one reason only.
  const Case cases[] = {
      {limited(), kToken, "H", "terminal", true},
      {limited(), kToken, "H", "exec", false},
      {limited(), kToken, "K", "terminal", false},
      {limited(), kToken, "local", "terminal", false},
      {limited(), "another token", "H", "terminal", false},
      {full(), kToken, "K", "exec", true},
      {full(), kToken, "local", "exec", false},
      {full(), kToken, "K", "files.write", false},
  };
  for (const auto& c : cases) {
    auto result = permissions::authorize(c.grant, c.token, c.target, c.capability);
    EXPECT_EQ(result.has_value(), c.allowed) << c.target << " " << c.capability;
    if (!result) {
      // A wrong token, host and capability all give the same code and message, so the caller does
      // not learn which of the three was refused.
      EXPECT_EQ(result.error().code, "permission_denied");
      EXPECT_EQ(result.error().message,
                "This access configuration is not authorized for the target host or capability");
    }
  }
}

TEST(Permissions, AgentMethodCheck) {
  struct Case {
    std::string method;
    Json params;
    bool refused;
  };
  // The dot belongs to the prefix: "files." is refused while "filesystem.list" passes. For
  // exec.start a target that is missing, not a string, or sought in an array is refused just like
  // "local". For the Android methods the presence of "path" decides, even when its value is null.
  const Case cases[] = {
      {"files.list", Json::object(), true},
      {"files.", Json::object(), true},
      {"mcp.files_list", Json::object(), true},
      {"mcp.file_copies.get", Json::object(), true},
      {"mcp.transfer.batch.list", Json::object(), true},
      {"mcp.zmodem.send", Json::object(), true},
      {"mcp.desktop.hosts.save", Json::object(), true},
      {"mcp.local.shell.open", Json::object(), true},
      {"mcp.database.query.export", Json::object(), true},
      {"mcp.database.query.start", Json::object(), false},
      {"exec.start", {{"target", "host-1"}}, false},
      {"exec.start", {{"target", "local"}}, true},
      {"exec.start", {{"target", 5}}, true},
      {"exec.start", Json::object(), true},
      {"exec.start", Json::array(), true},
      {"mcp.android.app.install", {{"path", "/tmp/a.apk"}}, true},
      {"mcp.android.app.inspect", {{"path", nullptr}}, true},
      {"mcp.android.app.install", {{"package", "x"}}, false},
      {"hosts.list", Json::object(), false},
      {"filesystem.list", Json::object(), false},
  };
  for (const auto& c : cases) {
    auto result = permissions::check_agent_method(c.method, c.params);
    // has_value() means the method may run, so it is negated to compare with refused.
    EXPECT_EQ(!result.has_value(), c.refused) << c.method << " " << c.params.dump();
    if (!result) {
      EXPECT_EQ(result.error().message,
                "This operation is available in the Tarno desktop. Agent file transfers use agent_files actions.");
      EXPECT_TRUE(result.error().data.is_null());
    }
  }
}

TEST(Permissions, PathInRoots) {
  const std::vector<std::string> roots{"/srv/app"};
  struct Case {
    std::string path;
    bool covered;
  };
  // Paths are compared by whole components after doubled slashes, "." and a trailing slash are
  // dropped, so "/srv/application" is outside "/srv/app". A ".." is refused even where it would
  // end inside: "/srv/app/x/.." leads back to the root itself but is not covered. Relative paths
  // and the parent "/srv" are not covered either.
  const Case cases[] = {
      {"/srv/app", true},
      {"/srv/app/x", true},
      {"/srv//app/./x/", true},
      {"/srv/application", false},
      {"/srv/app/../etc", false},
      {"/srv/app/x/..", false},
      {"srv/app", false},
      {"./srv/app", false},
      {"", false},
      {"/srv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(permissions::path_in_roots(c.path, roots), c.covered) << c.path;
  // No roots cover nothing; an empty list does not mean unrestricted here.
  EXPECT_FALSE(permissions::path_in_roots("/srv/app/x", {}));
  // One matching root is enough, wherever it stands in the list, and its trailing slash makes no
  // difference.
  EXPECT_TRUE(permissions::path_in_roots("/data/x", {"/other", "/data/"}));
  EXPECT_FALSE(permissions::path_in_roots("/database", {"/data"}));
}

TEST(Capabilities, GrantNamesAndServiceRegistry) {
  // First, twelfth and last entry pin the order of the names, not just their presence.
  EXPECT_EQ(tarno::protocol::kGrantCapabilities.front(), "connections");
  EXPECT_EQ(tarno::protocol::kGrantCapabilities[11], "remote_sessions.manage");
  EXPECT_EQ(tarno::protocol::kGrantCapabilities.back(), "serial.manage");
  const auto& ids = tarno::protocol::capabilities();
  // ASSERT rather than EXPECT, because front() and back() below need a list that is not empty.
  ASSERT_EQ(ids.size(), 25u);
  EXPECT_EQ(ids.front(), "local_pty");
  EXPECT_EQ(ids.back(), "database_workspace_v1");
  for (const auto& entry : tarno::protocol::capability_registry()) {
    const auto id = entry["id"].get<std::string>();
    // Exactly these two ids may be reported as available. Marking another capability available in
    // the registry means extending this condition as well.
    const bool available = id == "stream_frames" || id == "standalone_editor";
    EXPECT_EQ(entry["sandbox"], available ? "available" : "pending") << id;
  }
}

// Adds nothing to CoreTest; it only gives these tests a suite name of their own.
class CoreAccess : public CoreTest {};

TEST_F(CoreAccess, AdminTokenComparison) {
  EXPECT_EQ(admin.size(), 72u);
  EXPECT_TRUE(core->admin_token_matches(admin));
  EXPECT_FALSE(core->admin_token_matches(admin + "x"));
  EXPECT_FALSE(core->admin_token_matches(""));
  std::string flipped = admin;
  // Index 71 is the last of the 72 characters. The choice between 'a' and 'b' guarantees a real
  // change whatever the character was, so a comparison that stops early would be noticed.
  flipped[71] = flipped[71] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(core->admin_token_matches(flipped));
  EXPECT_TRUE(core->require_admin(admin));
  auto refused = core->require_admin(flipped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().data["i18n"]["key"], "core.this.action.requires.ui.administration.privileges.f8477d67");
}

TEST_F(CoreAccess, AllowedForDevicesAndAgents) {
  const Grant agent = limited();
  // An empty grant stands for the administrator, who may use the device shell and, at the end of
  // this test, write local files. With a grant present, android.shell on an "adb:" target is
  // refused with the administration message.
  EXPECT_TRUE(core->allowed(std::nullopt, admin, "adb:emulator-5554", "android.shell"));
  auto device = core->allowed(agent, kToken, "adb:emulator-5554", "android.shell");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message, "This action requires UI administration privileges");
  // Forwards to a device go through the grant like any other target.
  auto forward = core->allowed(full(), kToken, "adb:emulator-5554", "tunnels");
  EXPECT_TRUE(forward);
  // limited() names neither this device nor "tunnels", so the ordinary grant check refuses it.
  EXPECT_FALSE(core->allowed(agent, kToken, "adb:emulator-5554", "tunnels"));
  EXPECT_TRUE(core->allowed(agent, kToken, "H", "terminal"));
  EXPECT_FALSE(core->allowed(agent, kToken, "H", "exec"));
  EXPECT_TRUE(core->allowed(std::nullopt, admin, "local", "files.write"));
}

TEST_F(CoreAccess, GrantReturnsTheAgentViewOfTheStoredGrant) {
  enable_mcp();
  Grant stored = limited();
  stored.id = "5d0c8a61-3f2e-4b7d-9c1a-0e2f4a6b8c9d";
  stored.hosts = {"local", "H"};
  stored.capabilities = {"files.write", "terminal"};
  stored.roots = {"/srv"};
  stored.shared_terminal_identity = true;
  // Written straight into the store, so "local", the file capability and the roots really are in
  // the stored record and must be removed when it is read.
  ASSERT_TRUE(core->store().put("grants", stored.id, stored));

  auto none = core->grant(admin);
  ASSERT_TRUE(none);
  // grant() has three outcomes: an empty optional for the admin token, a grant for an agent token,
  // and an error for an unknown one. Hence the two checks, first the result and then the optional
  // in it.
  EXPECT_FALSE(*none);

  auto found = core->grant(kToken);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, stored.id);
  EXPECT_EQ((*found)->hosts, std::vector<std::string>{"H"});
  EXPECT_EQ((*found)->capabilities, std::vector<std::string>{"terminal"});
  EXPECT_TRUE((*found)->roots.empty());
  EXPECT_FALSE((*found)->shared_terminal_identity);

  auto unknown = core->grant("something else");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Invalid or revoked access credential");
}

// The grants and settings the core holds between calls follow every change
// of the stored ones, whichever method or store call made it.
TEST_F(CoreAccess, HeldGrantsFollowTheStore) {
  enable_mcp();
  Grant stored = limited();
  stored.id = "5d0c8a61-3f2e-4b7d-9c1a-0e2f4a6b8c9d";
  ASSERT_TRUE(core->store().put("grants", stored.id, stored));
  auto scope = [&] { return call(kToken, "mcp.scope"); };
  ASSERT_TRUE(scope());
  // The repeated call runs when the core may already hold the grant from the first one, which is
  // the state the changes below must get through.
  ASSERT_TRUE(scope());

  stored.capabilities = {"exec"};
  // This change bypasses the core's own methods, so refreshing held grants only in grants.save
  // would not be enough.
  ASSERT_TRUE(core->store().put("grants", stored.id, stored));
  auto changed = core->grant(kToken);
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ((*changed)->capabilities, std::vector<std::string>{"exec"});

  // The same for settings: the very next agent call must see the switch, although the grant itself
  // has not changed.
  ASSERT_TRUE(admin_call("settings.update", {{"mcp_enabled", false}}));
  auto disabled = scope();
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().message, "MCP is not enabled");
  enable_mcp();
  ASSERT_TRUE(scope());

  // A token the grant no longer holds is refused at its very next call,
  // however often it was checked just before.
  const std::string token_hash = stored.token_hash;
  stored.token_hash = tarno::core::permissions::hash_token("another token");
  ASSERT_TRUE(core->store().put("grants", stored.id, stored));
  auto rotated = scope();
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().message, "Invalid or revoked access credential");
  stored.token_hash = token_hash;
  ASSERT_TRUE(core->store().put("grants", stored.id, stored));
  ASSERT_TRUE(scope());

  ASSERT_TRUE(admin_call("grants.delete", {{"id", stored.id}}));
  auto revoked = scope();
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message, "Invalid or revoked access credential");
}

}  // namespace
