// mcp.inventory and mcp.resource through Core::call: what the desktop and
// agents under saved grants see of hosts, sessions, executions, forwards and
// profiles, and how pages and cursors behave over a changing store; the
// session visibility rule and the profile views beside them.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/mcp_profiles.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/protocol/database.hpp"
#include "tarno/protocol/forward_rule.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/redis.hpp"
#include "tarno/protocol/serial.hpp"

namespace {

using tarno::protocol::HostProfile;
using tarno::protocol::SessionKind;
using tarno::testing::CoreTest;
using tarno::testing::Json;
using tarno::testing::Result;
namespace sessions = tarno::core::service::sessions;
namespace mcp_profiles = tarno::core::service::mcp_profiles;

// Writes records straight into the store and sessions into the registry, then reads them back
// through the core as the desktop or as an agent, so what a caller sees can be checked against a
// known state.
class Inventory : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    enable_mcp();
  }

  // Saving an id again overwrites its record, which the cursor test uses to change a host between
  // pages.
  HostProfile put_host(const std::string& id, const std::string& group = "ops") {
    HostProfile host;
    host.id = id;
    host.name = "host " + id;
    host.address = "192.0.2.1";
    host.username = "ops";
    host.group = group;
    EXPECT_TRUE(core->store().put("hosts", id, host));
    return host;
  }

  std::string agent(Json capabilities, Json hosts, bool full = false) {
    return save_grant({{"name", "agent"}, {"hosts", hosts}, {"capabilities", capabilities}, {"full_access", full}})
        .token;
  }

  // Follows next_cursor until it is null, sending the same filters with each page as a cursor
  // requires. Fifty pages are the upper bound, so a cursor that never ends fails the test instead
  // of hanging it.
  std::vector<Json> all(const std::string& token, Json params = Json::object()) {
    std::vector<Json> out;
    for (int pages = 0; pages < 50; ++pages) {
      auto page = call(token, "mcp.inventory", params);
      EXPECT_TRUE(page) << page.error().message;
      if (!page) break;
      for (auto& item : (*page)["items"]) out.push_back(item);
      if ((*page)["next_cursor"].is_null()) break;
      params["cursor"] = (*page)["next_cursor"];
    }
    return out;
  }

  std::vector<std::string> ids(const std::string& token, Json params = Json::object()) {
    std::vector<std::string> out;
    for (const auto& item : all(token, std::move(params))) out.push_back(item["id"]);
    return out;
  }

  // The target and the owner decide who sees a session: the owner is a grant's id, or "admin" for
  // the desktop. The returned pointer lets a test change the handoff of the registered session.
  std::shared_ptr<tarno::core::terminal::Session> add_session(const std::string& target, SessionKind kind,
                                                              const std::string& owner) {
    auto created = tarno::core::terminal::Session::create(runtime.executor(), target, "t " + target, kind, "");
    core->sessions->insert(created.session, owner);
    return created.session;
  }

  void expect_error(const Result& result, const std::string& code, const std::string& message) {
    // Fatal, because reading error() from a success would be invalid. It leaves this helper only,
    // and the calling test goes on.
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error().code, code);
    EXPECT_EQ(result.error().message, message);
  }
};

TEST_F(Inventory, DesktopSeesLocalAndEveryHost) {
  put_host("a", "");
  put_host("b");
  // The limit fits all three items on one page; local comes first, then the hosts.
  const auto items = all(admin, {{"limit", 20}});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["kind"], "local");
  EXPECT_EQ(items[0]["actions"],
            Json({"exec.start", "local.shell.open", "monitor.sample", "files.list", "files.write"}));
  // Local has no group at all, whereas a host with an empty group below still has the key.
  EXPECT_FALSE(items[0].contains("group"));
  EXPECT_EQ(items[1]["id"], "a");
  EXPECT_EQ(items[1]["group"], "");
  EXPECT_EQ(items[1]["state"], "saved");
  // The host was saved without a port, so the 22 is the profile's default.
  EXPECT_EQ(items[1]["address"], "192.0.2.1:22");
  EXPECT_EQ(items[1]["actions"], Json({"connection.open", "session.open", "remote_sessions.list",
                                       "remote_sessions.create", "remote_sessions.rename", "remote_sessions.end",
                                       "exec.start", "files.list", "files.write", "hosts.get", "operation_log.list"}));
  auto one = call(admin, "mcp.resource", {{"kind", "ssh_host"}, {"id", "b"}});
  ASSERT_TRUE(one);
  // Reading one resource must give the same object as its entry in the list.
  EXPECT_EQ(*one, items[2]);
}

TEST_F(Inventory, AgentsSeeOnlyTheirGrant) {
  put_host("a");
  put_host("b");
  // The hosts of a grant decide what is listed and its capabilities which actions are offered:
  // connections gives connection.open, and sftp.read gives browsing and download.
  const std::string limited = agent({"connections", "sftp.read"}, {"a"});
  const auto items = all(limited);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], "a");
  EXPECT_EQ(items[0]["actions"], Json({"connection.open", "agent_files.browse", "agent_files.download"}));
  EXPECT_TRUE(all(limited, {{"kind", "local"}}).empty());
  // Host b exists, but the answer is the one for a missing resource, so an agent cannot tell the
  // two apart.
  expect_error(call(limited, "mcp.resource", {{"kind", "ssh_host"}, {"id", "b"}}), "not_found",
               "Tarno resource is unavailable.");
  // Full access reaches both hosts although the grant lists none, but local is still left out.
  EXPECT_EQ(ids(agent(Json::array(), Json::array(), true)), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Inventory, ResourceReadChecks) {
  put_host("a");
  auto session = add_session("a", SessionKind::terminal, "admin");
  // The id is real but belongs to a session, so it is not found under the kind asked for.
  expect_error(call(admin, "mcp.resource", {{"kind", "ssh_host"}, {"id", session->id()}}), "not_found",
               "Tarno resource is unavailable.");
  expect_error(call(admin, "mcp.resource", {{"kind", "ssh_host"}}), "invalid_input", "Missing field: id");
  // Wrong case, a wrong type and null get the same refusal as an empty kind.
  for (const Json& kind : {Json(""), Json("SSH_HOST"), Json(3), Json(nullptr)})
    expect_error(call(admin, "mcp.resource", {{"kind", kind}, {"id", "a"}}), "invalid_input", "Unknown resource kind.");
}

TEST_F(Inventory, CursorsFollowTheStore) {
  Json hosts = Json::array();
  // Hosts h0 to h6 are in prod and h7 is not. The filter matches seven, so a default page of six
  // leaves one for the second page.
  for (int i = 0; i < 8; ++i) {
    put_host("h" + std::to_string(i), i < 7 ? "prod" : "test");
    hosts.push_back("h" + std::to_string(i));
  }
  const std::string token = agent({"connections"}, hosts);
  auto first = call(token, "mcp.inventory", {{"group", "prod"}});
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)["items"].size(), 6u);
  const Json cursor = (*first)["next_cursor"];
  // A host outside the filter changes: the cursor still holds.
  put_host("h7", "test2");
  auto second = call(token, "mcp.inventory", {{"group", "prod"}, {"cursor", cursor}});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["items"].size(), 1u);
  // One inside it changes: expired.
  HostProfile moved = put_host("h6", "prod");
  // The group stays the same and the name changes, so a cursor expires on a change to a matching
  // record even when the set of matches is the same.
  moved.name = "renamed";
  ASSERT_TRUE(core->store().put("hosts", "h6", moved));
  expect_error(call(token, "mcp.inventory", {{"group", "prod"}, {"cursor", cursor}}), "cursor_expired",
               "The inventory changed. Restart from the first page.");
  // An empty cursor is refused, not taken as a request for the first page.
  expect_error(call(token, "mcp.inventory", {{"cursor", ""}}), "invalid_input", "Invalid inventory cursor.");
  // The trailing space makes this another filter. The cursor has also expired by now, so the
  // filters are compared before the state of the store.
  expect_error(call(token, "mcp.inventory", {{"group", "prod "}, {"cursor", cursor}}), "invalid_input",
               "Use the same inventory filters when continuing a page.");
  // Both the query, at 257 characters, and the cursor are invalid, and the length is reported, so
  // it is checked first.
  expect_error(call(token, "mcp.inventory", {{"query", std::string(257, 'q')}, {"cursor", ""}}), "invalid_input",
               "Inventory filters are too long.");
}

TEST_F(Inventory, CorruptHostRecordFailsEveryEnumeration) {
  put_host("a");
  // Stored as raw text, because a typed profile could not hold a number as its id.
  ASSERT_TRUE(core->store().put_text("hosts", "broken", R"({"id":5})"));
  // The filters for forwards and for local ask for no hosts, yet they fail too: a damaged record
  // is reported and not silently left out.
  for (const Json& params : {Json::object(), Json{{"kind", "forward"}}, Json{{"kind", "local"}}}) {
    auto listed = call(admin, "mcp.inventory", params);
    ASSERT_FALSE(listed) << params.dump();
    EXPECT_EQ(listed.error().code, "operation_failed");
  }
}

TEST_F(Inventory, ExecutionsAndConsolesOfTheirOwners) {
  put_host("a");
  // The two grants have the same hosts and capabilities, so any difference in what they see comes
  // from who owns the session.
  const auto a = save_grant({{"name", "a"}, {"hosts", {"a", "serial:s1"}}, {"capabilities", {"exec", "serial.shell"}}});
  const auto b = save_grant({{"name", "b"}, {"hosts", {"a", "serial:s1"}}, {"capabilities", {"exec", "serial.shell"}}});
  auto mine = add_session("a", SessionKind::execution, a.id);
  add_session("a", SessionKind::execution, b.id);
  add_session("a", SessionKind::execution, "admin");
  auto console = add_session("serial:s1", SessionKind::terminal, a.id);
  auto desktop_console = add_session("serial:s1", SessionKind::terminal, "admin");

  EXPECT_EQ(ids(a.token, {{"kind", "execution"}}), (std::vector<std::string>{mine->id()}));
  const auto execution = all(a.token, {{"kind", "execution"}});
  // The name is that of the host, not the session's own title, "t a".
  EXPECT_EQ(execution[0]["name"], "host a");
  EXPECT_EQ(execution[0]["actions"], Json({"exec.get", "exec.output", "exec.cancel"}));
  EXPECT_EQ(ids(b.token, {{"kind", "serial_session"}}), std::vector<std::string>{});
  const auto consoles = all(a.token, {{"kind", "serial_session"}});
  ASSERT_EQ(consoles.size(), 1u);
  EXPECT_EQ(consoles[0]["id"], console->id());
  EXPECT_EQ(consoles[0]["actions"],
            Json({"serial.shell.get", "serial.shell.read", "serial.shell.input", "serial.shell.close"}));
  // The desktop's console while its slot holds grant a.
  desktop_console->handoff.holder = a.id;
  const auto handed = all(a.token, {{"kind", "serial_session"}});
  ASSERT_EQ(handed.size(), 2u);
  for (const auto& item : handed)
    if (item["id"] == desktop_console->id()) {
      // For a session lent by the desktop the fourth action is to release it; the agent's own
      // console has serial.shell.close in that place.
      EXPECT_EQ(item["actions"][3], "session.handoff.release");
    }
  EXPECT_EQ(ids(b.token, {{"kind", "serial_session"}}), std::vector<std::string>{});
  // Visibility follows the holder at the time of the call, so clearing it hides the console again
  // at once.
  desktop_console->handoff.holder.reset();
  EXPECT_EQ(all(a.token, {{"kind", "serial_session"}}).size(), 1u);
  EXPECT_TRUE(all(a.token, {{"kind", "local_shell"}}).empty());
}

// Checks the rule by itself: an owner sees its session, and another grant sees a desktop session
// while the handoff names that grant.
TEST_F(Inventory, SessionVisibility) {
  const auto a = save_grant({{"name", "a"}, {"hosts", Json::array()}, {"capabilities", Json::array()}});
  auto theirs = add_session("local", SessionKind::terminal, a.id);
  auto desktop = add_session("local", SessionKind::terminal, "admin");
  const std::optional<std::string> none, to_a = a.id, to_b = std::string("b");
  const struct {
    std::string id;
    std::string actor;
    std::optional<std::string> delegate;
    bool visible;
  } cases[] = {
      {theirs->id(), a.id, none, true},   {theirs->id(), "b", none, false},     {theirs->id(), "b", to_b, false},
      {desktop->id(), a.id, none, false}, {desktop->id(), a.id, to_a, true},    {desktop->id(), "b", to_a, false},
      {"no-owner", a.id, to_a, false},    {desktop->id(), "admin", none, true},
  };
  // Grant b does not see the session of grant a even when named as delegate, since a handoff
  // applies to desktop sessions. Being named helps the named grant alone, and an id that is not
  // registered is invisible to everyone asking.
  for (const auto& c : cases)
    EXPECT_EQ(sessions::mcp_session_visible(*core, c.id, c.actor, c.delegate), c.visible) << c.id << " " << c.actor;

  auto access = runtime.run_until(sessions::mcp_session_access(*core, desktop->id(), a.id));
  ASSERT_FALSE(access);
  EXPECT_EQ(access.error().code, "not_found");
  EXPECT_EQ(access.error().message, "The session is unavailable for handoff.");
  // An unknown session gives the same message as one that is out of reach.
  auto missing = runtime.run_until(sessions::mcp_session_access(*core, "gone", a.id));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The session is unavailable for handoff.");
  auto granted = runtime.run_until(sessions::mcp_session_access(*core, theirs->id(), a.id));
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->session, theirs);
}

TEST_F(Inventory, ForwardStates) {
  put_host("a");
  tarno::protocol::ForwardRule failed;
  failed.id = "f1";
  failed.name = "broken";
  failed.host_id = "a";
  // The state of a rule that is not running comes from this field: with an error it is "failed",
  // without one "stopped".
  failed.error = "bind failed";
  ASSERT_TRUE(core->store().put("forwards", "f1", failed));
  tarno::protocol::ForwardRule stopped = failed;
  stopped.id = "f2";
  stopped.name = "plain";
  stopped.error.reset();
  ASSERT_TRUE(core->store().put("forwards", "f2", stopped));
  const std::string token = agent({"tunnels"}, {"a"});
  const auto items = all(token, {{"kind", "forward"}});
  ASSERT_EQ(items.size(), 2u);
  // The rule stored second, f2, is listed first.
  EXPECT_EQ(items[0]["state"], "stopped");
  EXPECT_EQ(items[1]["state"], "failed");
  EXPECT_EQ(items[1]["actions"], Json({"tunnels.start"}));
  // The group is that of the host, as none is set on the rule.
  EXPECT_EQ(items[1]["group"], "ops");
  // Managing adds reading, saving and deleting to starting, and the state filter leaves the failed
  // rule alone.
  const auto managed = all(agent({"tunnels", "tunnels.manage"}, {"a"}), {{"kind", "forward"}, {"state", "failed"}});
  ASSERT_EQ(managed.size(), 1u);
  EXPECT_EQ(managed[0]["actions"], Json({"tunnels.get", "tunnels.save", "tunnels.delete", "tunnels.start"}));
  // The host is within the grant, but without a tunnels capability its forwards stay hidden.
  EXPECT_TRUE(all(agent({"connections"}, {"a"}), {{"kind", "forward"}}).empty());
}

TEST_F(Inventory, DatabaseRedisAndSerialProfiles) {
  tarno::protocol::database::DatabaseProfile pg;
  pg.id = "pg";
  pg.name = "orders";
  pg.address = "db.example";
  pg.port = 5432;
  pg.group = "data";
  ASSERT_TRUE(core->store().put("database_profiles", "pg", pg));
  tarno::protocol::database::DatabaseProfile lite;
  lite.id = "lite";
  lite.name = "local file";
  lite.engine = tarno::protocol::database::DatabaseEngine::sqlite;
  ASSERT_TRUE(core->store().put("database_profiles", "lite", lite));
  tarno::protocol::redis::RedisProfile cache;
  cache.id = "cache";
  cache.name = "cache";
  cache.address = "127.0.0.1";
  // Routes the profile through the local machine, which the checks below expect to hide it from
  // agents, even one with full access.
  cache.ssh_host_id = "local";
  ASSERT_TRUE(core->store().put("redis_profiles", "cache", cache));
  tarno::protocol::serial::SerialProfile port;
  port.id = "s1";
  port.name = "console";
  ASSERT_TRUE(core->store().put("serial_profiles", "s1", port));

  const auto desktop = all(admin, {{"limit", 20}, {"kind", "database_profile"}});
  ASSERT_EQ(desktop.size(), 2u);
  EXPECT_FALSE(desktop[0].contains("address"));  // "local file", SQLite
  EXPECT_EQ(desktop[1]["address"], "db.example:5432");
  EXPECT_EQ(desktop[1]["actions"], Json({"database.open", "database.profile.get"}));
  // A serial profile is stored, yet the desktop's inventory does not list it; the agent with
  // serial.manage below does see it.
  EXPECT_TRUE(all(admin, {{"kind", "serial_profile"}}).empty());

  // Manage only: the profile alone, without database.open; SQLite never.
  const std::string manager = agent({"profiles.manage", "redis.read"}, {"database:pg", "database:lite", "redis:cache"});
  const auto managed = all(manager, {{"limit", 20}});
  // Three profiles are granted and one is listed: the SQLite one and the Redis one routed through
  // local drop out.
  ASSERT_EQ(managed.size(), 1u);
  EXPECT_EQ(managed[0]["id"], "pg");
  EXPECT_EQ(managed[0]["actions"], Json({"database.profile.get"}));
  // A Redis profile routed through "local" is nobody's agent's.
  EXPECT_TRUE(
      all(agent({"redis.read", "profiles.manage"}, {"redis:cache"}, true), {{"kind", "redis_profile"}}).empty());

  const auto serial = all(agent({"serial.manage"}, {"serial:s1"}), {{"kind", "serial_profile"}});
  ASSERT_EQ(serial.size(), 1u);
  EXPECT_EQ(serial[0]["actions"], Json({"serial.get", "serial.save", "serial.delete"}));
  EXPECT_TRUE(all(agent({"exec"}, {"serial:s1"}), {{"kind", "serial_profile"}}).empty());
}

// Checks that a profile's public view hides its credential, that its revision guards an edit, and
// which SSH routes a grant allows.
TEST_F(Inventory, ProfileViews) {
  tarno::protocol::redis::RedisProfile profile;
  profile.id = "r";
  profile.name = "r";
  profile.address = "127.0.0.1";
  profile.credential_id = "secret-account";
  auto view = mcp_profiles::public_profile(profile);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->contains("credential_id"));
  EXPECT_EQ((*view)["has_credentials"], true);
  const std::string revision = (*view)["revision"];
  EXPECT_EQ(revision, mcp_profiles::profile_revision(profile));
  EXPECT_TRUE(mcp_profiles::check_revision({{"expected_revision", revision}}, profile));
  // The revision is compared as text, case included, so the same digits in capitals are a
  // conflict.
  std::string upper = revision;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto conflict = mcp_profiles::check_revision({{"expected_revision", upper}}, profile);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code, "revision_conflict");
  EXPECT_EQ(conflict.error().message, "The profile changed. Read its current revision.");
  auto missing = mcp_profiles::check_revision(Json::object(), profile);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Missing field: expected_revision");
  profile.credential_id.reset();
  EXPECT_EQ((*mcp_profiles::public_profile(profile))["has_credentials"], false);
  // Removing the credential changes the revision although the view never shows its id, so such a
  // change also invalidates an older revision.
  EXPECT_NE(mcp_profiles::profile_revision(profile), revision);

  tarno::protocol::database::DatabaseProfile db;
  db.id = "d";
  db.credential_id = "x";
  EXPECT_EQ((*mcp_profiles::public_profile(db))["revision"], mcp_profiles::profile_revision(db));

  // A proxy given as a JSON value carries the typed record's revision.
  tarno::protocol::proxy::ProxyProfile proxy;
  proxy.id = "p";
  proxy.name = "p";
  proxy.address = "127.0.0.1";
  proxy.port = 1080;
  // The value is not hashed as it stands: it must give the same revision as the typed record, or a
  // revision read from one form would be refused by the other.
  auto from_value = mcp_profiles::public_profile(tarno::json::to_value(proxy));
  ASSERT_TRUE(from_value);
  EXPECT_EQ((*from_value)["revision"], mcp_profiles::profile_revision(proxy));
  EXPECT_TRUE(mcp_profiles::check_revision({{"expected_revision", (*from_value)["revision"]}}, proxy));
  auto not_object = mcp_profiles::public_profile(Json::array());
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message, "Invalid profile");

  tarno::protocol::Grant grant;
  grant.hosts = {"a", "b"};
  tarno::protocol::Grant full;
  full.full_access = true;
  // No route is always allowed. Otherwise the host must be in the grant, matched by case, so "a"
  // passes and "A" does not. Full access opens any host, such as "c", but still not "local".
  const struct {
    std::optional<std::string> route;
    const tarno::protocol::Grant* grant;
    bool allowed;
  } routes[] = {{std::nullopt, &grant, true}, {"a", &grant, true},  {"b", &grant, true},
                {"A", &grant, false},         {"c", &grant, false}, {"local", &grant, false},
                {"local", &full, false},      {"c", &full, true},   {std::nullopt, &full, true}};
  for (const auto& r : routes) {
    auto checked = mcp_profiles::allow_profile_route(r.route, *r.grant);
    EXPECT_EQ(checked.has_value(), r.allowed) << r.route.value_or("<none>");
    if (!checked) {
      EXPECT_EQ(checked.error().message, "The connection's SSH route is outside this grant.");
    }
  }
}

}  // namespace
