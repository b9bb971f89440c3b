// An agent's host edit through mcp.host_update: each change checked against
// the grant, the jump route walked, and a saved credential never sent to a
// new destination.
#include <gtest/gtest.h>

#include <functional>

#include "core_fixture.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/codec.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/identity.hpp"

namespace {

using tarno::protocol::HostProfile;
using tarno::protocol::Identity;
using tarno::testing::CoreTest;
using tarno::testing::Json;

// These five texts are compared whole with the error's message, so a change of wording in the
// handler has to be made here as well.
constexpr const char* kCredential =
    "Changing a credential's destination requires a replacement credential or clearing the saved credential.";
constexpr const char* kRoute = "The connection's SSH route is outside this grant.";
constexpr const char* kAuthAccess = "Setting the SSH authentication method requires full Tarno access.";
constexpr const char* kProxyAccess = "Changing the shared proxy requires full Tarno access.";
constexpr const char* kIdentityMismatch = "The identity does not match the selected authentication method.";

// The state in which the stored host "h" starts a case. reset() turns each value into a full
// profile.
enum class Start { agent, password, key, proxied, command };

// Both the plain edits and the route checks work on one stored host, "h", which reset() rewrites
// before an edit. The hosts, identities, proxy and grants around it are set up once per test and
// are only read by the edits.
class McpHostEdit : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    enable_mcp();
    // Each pair is a host and its jumps. l1 leads to l2 and l2 back to h, so h jumping through l1
    // closes a loop. n1 is inside the limited grant, but its own jump j3 is not, which makes the
    // second hop the one that fails.
    for (const auto& [id, jumps] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"j1", {}}, {"j3", {}}, {"l1", {"l2"}}, {"l2", {"h"}}, {"n1", {"j3"}}}) {
      HostProfile hop = host("192.0.2.2");
      hop.id = id;
      hop.jumps = jumps;
      ASSERT_TRUE(core->store().put("hosts", id, hop));
    }
    // One password identity and two keys: idkey2 can replace idkey as the same kind of credential,
    // while idpw on a key host is a mismatch.
    for (const Identity& identity :
         {Identity{"idpw", "pw", "password", std::nullopt}, Identity{"idkey", "key", "key", "SHA256:a"},
          Identity{"idkey2", "key2", "key", "SHA256:b"}})
      ASSERT_TRUE(core->store().put("identities", identity.id, identity));
    ASSERT_TRUE(core->store().put("proxies", "px", Json{{"id", "px"}, {"name", "proxy"}}));
    // j3 is left out on purpose: it is stored, so a refusal of it comes from the grant and not
    // from a failed lookup.
    limited =
        save_grant(
            {{"name", "limited"}, {"hosts", {"h", "j1", "l1", "l2", "n1"}}, {"capabilities", {"profiles.manage"}}})
            .token;
    // Hosts and capabilities are empty, so whatever this token may do rests on full_access alone.
    full =
        save_grant({{"name", "full"}, {"hosts", Json::array()}, {"capabilities", Json::array()}, {"full_access", true}})
            .token;
  }

  // The id is "h" whatever the address. A caller that stores another host has to replace the id
  // first, or it overwrites the host under test.
  static HostProfile host(const std::string& address) {
    HostProfile h;
    h.id = "h";
    h.name = "h";
    h.address = address;
    h.username = "ops";
    return h;
  }

  // Writes the whole record anew, so nothing an earlier case changed in "h" survives. The returned
  // profile supplies the revision that the edit has to name.
  HostProfile reset(Start start) {
    HostProfile h = host("192.0.2.1");
    switch (start) {
      case Start::agent:
        break;
      case Start::password:
        // Method and identity are set as a matching pair, so a later refusal comes from the edit
        // and not from the starting state.
        h.auth = "password", h.identity_id = "idpw";
        break;
      case Start::key:
        h.auth = "key", h.identity_id = "idkey";
        break;
      case Start::proxied:
        h.proxy_id = "px";
        break;
      case Start::command:
        // The proxy command is an option and not a proxy_id, and the host has no saved identity.
        // Changing its address is still refused with kCredential, so that rule covers more than
        // hosts with an identity.
        h.options["proxy_command"] = "nc %h %p";
        break;
    }
    // A fatal ASSERT is possible only in a function returning void, hence EXPECT here.
    EXPECT_TRUE(core->store().put("hosts", "h", h));
    return h;
  }

  // The first value() opens the result of the read, the second the record inside it, so this is
  // for use only while "h" is stored.
  HostProfile stored() { return core->store().get<HostProfile>("hosts", "h").value().value(); }

  // These are tokens, not grant ids: call() takes them as its first argument.
  std::string limited;
  std::string full;
};

// Every case starts from reset(), so the order of the table does not matter and a case can be
// added anywhere. An edit that is accepted or refused against expectation ends the test at that
// case.
TEST_F(McpHostEdit, Cases) {
  struct Case {
    const char* what;
    Start start;
    // Picks the token that sends the edit: full if true, limited if false.
    bool full;
    // Only the fields to be changed. The loop adds id and expected_revision.
    Json params;
    std::string code;  // empty: accepted
    // The whole text expected of a refusal; not looked at when code is empty.
    std::string message;
    // Runs on the host read back from the store, not on the answer. Refused cases leave it out,
    // which makes it an empty function.
    std::function<void(const HostProfile&)> check;
  } cases[] = {
      {"route change of an agent host",
       Start::agent,
       false,
       {{"address", " 192.0.2.50 "}, {"username", "root"}},
       "",
       "",
       [](const HostProfile& h) {
         // The address was sent with a space at each end and is stored without them. With no
         // credential saved on the host, even the limited grant may move it.
         EXPECT_EQ(h.address, "192.0.2.50");
         EXPECT_EQ(h.username, "root");
       }},
      {"route change of a password host",
       Start::password,
       false,
       {{"address", "192.0.2.50"}},
       "credential_update_required",
       kCredential},
      {"limited grant resetting the credential",
       Start::password,
       false,
       {{"address", "192.0.2.50"}, {"auth", "agent"}},
       "permission_denied",
       kAuthAccess},
      {"route change with a replacement key",
       Start::key,
       true,
       {{"address", "192.0.2.50"}, {"identity_id", "idkey2"}},
       "",
       "",
       [](const HostProfile& h) { EXPECT_EQ(h.identity_id, "idkey2"); }},
      {"route change of a key host", Start::key, true, {{"port", 2200}}, "credential_update_required", kCredential},
      {"identity of another kind", Start::key, true, {{"identity_id", "idpw"}}, "not_found", kIdentityMismatch},
      {"identity not stored", Start::key, true, {{"identity_id", "nope"}}, "not_found", kIdentityMismatch},
      {"new method with its identity",
       Start::agent,
       true,
       {{"auth", "password"}, {"identity_id", "idpw"}},
       "",
       "",
       [](const HostProfile& h) {
         // Method and identity arrive in one edit and are judged together: the host had neither
         // before, and idpw is of the kind the new method asks for.
         EXPECT_EQ(h.auth, "password");
         EXPECT_EQ(h.identity_id, "idpw");
       }},
      {"new method drops the old identity",
       Start::key,
       true,
       {{"auth", "agent"}},
       "",
       "",
       [](const HostProfile& h) { EXPECT_FALSE(h.identity_id); }},
      {"clear_identity without full access",
       Start::agent,
       false,
       {{"clear_identity", true}},
       "permission_denied",
       kAuthAccess},
      {"proxy without full access", Start::agent, false, {{"proxy_id", "px"}}, "permission_denied", kProxyAccess},
      {"clear_proxy without full access",
       Start::agent,
       false,
       {{"clear_proxy", true}},
       "permission_denied",
       kProxyAccess},
      {"proxy not stored",
       Start::agent,
       true,
       {{"proxy_id", "nope"}},
       "proxy_not_found",
       "The selected proxy no longer exists. Select another proxy or direct connection."},
      {"proxy for an agent host",
       Start::agent,
       true,
       {{"proxy_id", "px"}},
       "",
       "",
       [](const HostProfile& h) { EXPECT_EQ(h.proxy_id, "px"); }},
      {"proxy for a password host",
       Start::password,
       true,
       {{"proxy_id", "px"}},
       "credential_update_required",
       kCredential},
      {"cleared proxy of a password host",
       Start::password,
       true,
       {{"clear_proxy", true}, {"clear_identity", true}},
       "",
       "",
       [](const HostProfile& h) { EXPECT_FALSE(h.identity_id); }},
      {"route change behind a proxy",
       Start::proxied,
       true,
       {{"address", "192.0.2.50"}},
       "credential_update_required",
       kCredential},
      {"route change behind a proxy command",
       Start::command,
       true,
       {{"address", "192.0.2.50"}},
       "credential_update_required",
       kCredential},
      {"route back to the host", Start::agent, true, {{"jumps", {"l1"}}}, "invalid_input", "Invalid SSH jump route."},
      {"route through local", Start::agent, false, {{"jumps", {"local"}}}, "permission_denied", kRoute},
      {"jump outside the grant", Start::agent, false, {{"jumps", {"j3"}}}, "permission_denied", kRoute},
      {"second hop outside the grant", Start::agent, false, {{"jumps", {"n1"}}}, "permission_denied", kRoute},
      {"jump not stored", Start::agent, true, {{"jumps", {"ghost"}}}, "not_found", "Host not found"},
      {"jump that is no text", Start::agent, true, {{"jumps", {1}}}, "invalid_input", "Invalid SSH jump host."},
      {"jump inside the grant",
       Start::agent,
       false,
       {{"jumps", {"j1"}}},
       "",
       "",
       [](const HostProfile& h) { EXPECT_EQ(h.jumps, std::vector<std::string>{"j1"}); }},
      {"port above 65535", Start::agent, true, {{"port", 70000}}, "invalid_input", "Invalid SSH port."},
      {"negative or text port",
       Start::agent,
       true,
       {{"port", -1}, {"address", "192.0.2.1"}},
       "",
       "",
       [](const HostProfile& h) { EXPECT_EQ(h.port, 22); }},
      {"null option",
       Start::agent,
       true,
       {{"timeout", nullptr}},
       "",
       "",
       [](const HostProfile& h) { EXPECT_FALSE(h.options.contains("timeout")); }},
      {"option out of range",
       Start::agent,
       true,
       {{"timeout", 5000}},
       "invalid_input",
       "timeout must be between 1 and 300"},
      {"options copied",
       Start::agent,
       false,
       {{"keepalive", 10}, {"shell_integration", false}, {"identities_only", true}},
       "",
       "",
       [](const HostProfile& h) {
         // All three options were sent in one accepted edit. identities_only is dropped without an
         // error, so acceptance alone does not prove that a field was stored.
         EXPECT_EQ(h.options.at("keepalive"), 10);
         EXPECT_EQ(h.options.at("shell_integration"), false);
         EXPECT_FALSE(h.options.contains("identities_only"));
       }},
  };
  // Not const, because the two fields below are added to the case's own params.
  for (auto& c : cases) {
    const HostProfile before = reset(c.start);
    c.params["id"] = "h";
    // The revision of the profile just stored, so the edit is never out of date and a refusal has
    // to come from the rule under test.
    c.params["expected_revision"] = before.revision();
    auto result = call(c.full ? full : limited, "mcp.host_update", c.params);
    if (c.code.empty()) {
      ASSERT_TRUE(result) << c.what << ": " << result.error().message;
      // The answer carries the revision of the host as it is now stored, which a caller can name
      // as expected_revision in its next edit.
      EXPECT_EQ((*result)["revision"], stored().revision()) << c.what;
      if (c.check) c.check(stored());
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().code, c.code) << c.what;
      EXPECT_EQ(result.error().message, c.message) << c.what;
      // An unchanged revision shows that a refusal discards the whole edit, including fields that
      // would have been fine by themselves.
      EXPECT_EQ(stored().revision(), before.revision()) << c.what;
    }
  }
}

// Neither chain contains a loop, and the full grant reaches every host in it, so length is the
// only difference between the accepted edit and the refused one.
TEST_F(McpHostEdit, RouteWalkStopsAfter64DistinctHops) {
  // A chain c0 -> c1 -> ... ; the walk may visit 64 of its hosts, not 65.
  for (int length : {64, 65}) {
    for (int i = 0; i < length; ++i) {
      HostProfile hop = host("192.0.2.3");
      // The length is part of the id, which keeps the chains apart: c64-0 to c64-63 and c65-0 to
      // c65-64.
      hop.id = "c" + std::to_string(length) + "-" + std::to_string(i);
      // The last host gets no jump and ends the chain: for length 64, i = 63 fails 64 < 64. Each
      // hop names its successor before that one is stored, which works because put() here takes
      // the record without walking the route.
      if (i + 1 < length) hop.jumps = {"c" + std::to_string(length) + "-" + std::to_string(i + 1)};
      ASSERT_TRUE(core->store().put("hosts", hop.id, hop));
    }
    // The first round leaves h jumping through c64-0, so h is put back before the second.
    const HostProfile before = reset(Start::agent);
    auto result =
        call(full, "mcp.host_update",
             {{"id", "h"}, {"expected_revision", before.revision()}, {"jumps", {"c" + std::to_string(length) + "-0"}}});
    if (length == 64) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      // A route that is too long gets the same text as one that loops, so the message does not
      // tell the two apart.
      EXPECT_EQ(result.error().message, "Invalid SSH jump route.");
    }
  }
}

// Creating a host runs into the same limits on authentication and jump route as editing one, with
// the same messages.
TEST_F(McpHostEdit, CreateAppliesTheEditToo) {
  auto created =
      call(limited, "mcp.host_create",
           {{"name", "n"}, {"address", "a.example"}, {"username", "u"}, {"jumps", {"j1"}}, {"keepalive", 7}});
  ASSERT_TRUE(created) << created.error().message;
  // The request names no id, so the one to look up comes from the answer.
  auto host = core->store().get<HostProfile>("hosts", (*created)["id"].get<std::string>()).value().value();
  EXPECT_EQ(host.jumps, std::vector<std::string>{"j1"});
  EXPECT_EQ(host.options.at("keepalive"), 7);

  auto refused = call(limited, "mcp.host_create",
                      {{"name", "n"}, {"address", "a.example"}, {"username", "u"}, {"auth", "password"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kAuthAccess);
  // The limited grant may create hosts, but the route of a new host still has to stay within the
  // hosts it lists, and j3 is not among them.
  auto outside =
      call(limited, "mcp.host_create", {{"name", "n"}, {"address", "a"}, {"username", "u"}, {"jumps", {"j3"}}});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, kRoute);
  // Five hosts from SetUp and the one created above. "h" is not counted, since this test never
  // calls reset(), and neither refused request left a record behind.
  EXPECT_EQ(core->store().count("hosts").value(), 6u);
}

}  // namespace
