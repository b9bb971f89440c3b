// mcp.database through Core::call, in process, where a session can be
// handed to an agent and the handler's order of checks shows: the session
// checks before the action, database.write for row writes, the close rule
// of delegated sessions, and the refusals that no catalog row reaches.
#include <gtest/gtest.h>

#include <atomic>

#include "core_fixture.hpp"
#include "tarno/core/files/access.hpp"
#include "tarno/core/database/session.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/platform/secret_store.hpp"
#include "tarno/protocol/database.hpp"

namespace {

using tarno::protocol::SessionKind;
using tarno::protocol::database::DatabaseEngine;
using tarno::protocol::database::DatabaseProfile;
using tarno::testing::CoreTest;
using tarno::testing::Json;
using tarno::testing::Result;

// The service runs over two stored profiles, a PostgreSQL one and a SQLite one. Sessions are put
// into the tables by hand, so a test chooses the owner and can set a handoff holder, which agent
// calls alone would not allow here.
class McpDatabaseCalls : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    enable_mcp();
    DatabaseProfile pg;
    pg.id = "pg";
    pg.name = "orders";
    pg.address = "127.0.0.1";
    pg.port = 5432;
    pg.username = "postgres";
    // Written straight to the store, so the profile save and its checks play no part in the setup.
    ASSERT_TRUE(core->store().put("database_profiles", "pg", pg));
    // The SQLite profile exists for the refusals: agents get permission_denied for it even when
    // their grant lists its host.
    DatabaseProfile lite;
    lite.id = "lite";
    lite.name = "notes";
    lite.engine = DatabaseEngine::sqlite;
    ASSERT_TRUE(core->store().put("database_profiles", "lite", lite));
    profile = pg;
  }

  // A live database session on the pg profile, registered for `owner`.
  std::shared_ptr<tarno::core::terminal::Session> open_session(const std::string& owner) {
    // The target names the pg profile's host, the same string the grants list.
    auto created =
        tarno::core::terminal::Session::create(runtime.executor(), "database:pg", "orders", SessionKind::database, "");
    core->sessions->insert(created.session, owner);
    tarno::core::database::DatabaseRoute route;
    route.profile = profile;
    // The live table uses the same id as the registry. Calls look for both entries, and a close
    // has to clear both.
    core->database_sessions->insert(created.session->id(), std::make_shared<tarno::core::database::DatabaseSession>(
                                                               std::move(route), tarno::kernel::CancellationToken()));
    return created.session;
  }

  // The ASSERT leaves only this helper, so one wrong answer doesn't stop the checks that follow it
  // in the test.
  void expect_error(const Result& result, const std::string& code, const std::string& message) {
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error().code, code);
    EXPECT_EQ(result.error().message, message);
  }

  // A copy of the stored pg profile, from which open_session builds its routes.
  DatabaseProfile profile;
};

TEST_F(McpDatabaseCalls, SessionChecksComeFirstAndTheCloseRuleHolds) {
  // The two grants differ only in the SQLite host. Both cover database:pg, so what keeps the
  // second agent out of a session is its owner and not the host.
  const auto reader = save_grant(
      {{"name", "reader"}, {"hosts", {"database:pg", "database:lite"}}, {"capabilities", {"database.read"}}});
  const auto other = save_grant({{"name", "other"}, {"hosts", {"database:pg"}}, {"capabilities", {"database.read"}}});
  auto mine = open_session(reader.id);
  const std::string id = mine->id();

  // Without id the missing field, whatever the action; with it the action.
  expect_error(call(reader.token, "mcp.database.nothing", Json::object()), "invalid_input", "Missing field: id");
  // The action is judged only after the session is found: the same unknown action gives
  // unknown_action for a live session and not_found for the id "gone".
  expect_error(call(reader.token, "mcp.database.nothing", {{"id", id}}), "unknown_action", "Unknown database action.");
  expect_error(call(reader.token, "mcp.database.nothing", {{"id", "gone"}}), "not_found",
               "The session is unavailable for handoff.");
  // Another agent's session gets the very answer of a missing one, so the caller can't tell that
  // it exists.
  expect_error(call(other.token, "mcp.database.query.status", {{"id", id}, {"query_id", "q"}}), "not_found",
               "The session is unavailable for handoff.");
  // The owner gets past the session check, so this time the message is about the query.
  expect_error(call(reader.token, "mcp.database.query.status", {{"id", id}, {"query_id", "q"}}), "not_found",
               "The query result is unavailable.");
  expect_error(call(reader.token, "mcp.database.query.rows", {{"id", id}}), "invalid_input", "Missing field: query_id");
  // database.read alone: the row writers refused after the session checks.
  for (const char* method : {"mcp.database.rows.mutate", "mcp.database.rows.import"}) {
    // The unexpected extra field goes unmentioned, because the missing database.write is refused
    // before the fields are examined. The second agent lacks that capability too, yet is told
    // not_found, which puts the session check ahead of both.
    expect_error(call(reader.token, method, {{"id", id}, {"extra", true}}), "permission_denied",
                 "This access configuration is not authorized for the target host or capability");
    expect_error(call(other.token, method, {{"id", id}}), "not_found", "The session is unavailable for handoff.");
  }
  // Export is refused before any handler runs.
  expect_error(call(reader.token, "mcp.database.query.export", {{"id", id}, {"sql", "select 1"}, {"path", "/tmp/x"}}),
               "permission_denied",
               "This operation is available in the Tarno desktop. Agent file transfers use agent_files actions.");
  // format: the profile check first, then the missing sql.
  expect_error(call(reader.token, "mcp.database.format", {{"profile_id", "lite"}}), "permission_denied",
               "Local SQLite is available in the desktop workspace.");
  // The pg profile passes the check that stopped the SQLite one, so the missing sql comes to
  // light.
  expect_error(call(reader.token, "mcp.database.format", {{"profile_id", "pg"}}), "invalid_input",
               "Missing field: sql");
  // No grant lists this profile, yet the answer is that it is missing, so the lookup comes before
  // the host check.
  expect_error(call(reader.token, "mcp.database.format", {{"profile_id", "none"}}), "database_profile_missing",
               "The database connection profile was not found.");
  expect_error(call(reader.token, "mcp.database.profile.test", {{"profile_id", "lite"}}), "permission_denied",
               "Local SQLite is available in the desktop workspace.");
  // This grant doesn't list the SQLite host, and the answer is the general refusal rather than the
  // SQLite one: the grant is checked before the engine.
  expect_error(call(other.token, "mcp.database.open", {{"profile_id", "lite"}}), "permission_denied",
               "This access configuration is not authorized for the target host or capability");

  // A desktop session handed to the reader: visible to it, not closed by it.
  auto desktop = open_session("admin");
  // Until it is handed over, the desktop's session looks missing to the agent.
  expect_error(call(reader.token, "mcp.database.close", {{"id", desktop->id()}}), "not_found",
               "The session is unavailable for handoff.");
  // Set directly on the shared session object, this makes the agent the holder while "admin" stays
  // the owner. A holder may see the session but not end it.
  desktop->handoff.holder = reader.id;
  expect_error(call(reader.token, "mcp.database.close", {{"id", desktop->id()}}), "control_required",
               "Release the delegated session to keep the desktop session open.");
  // The refused close must leave both tables as they were, or the desktop would lose its session.
  EXPECT_NE(core->sessions->find(desktop->id()), nullptr);
  EXPECT_NE(core->database_sessions->find(desktop->id()), nullptr);

  // Its own session it closes: gone from the registry, its owner and the
  // live table.
  auto closed = call(reader.token, "mcp.database.close", {{"id", id}});
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(*closed, true);
  EXPECT_EQ(core->sessions->find(id), nullptr);
  EXPECT_FALSE(core->sessions->owner(id));
  EXPECT_EQ(core->database_sessions->find(id), nullptr);
  // A second close is an error and not a quiet success, because the session check no longer finds
  // the id.
  expect_error(call(reader.token, "mcp.database.close", {{"id", id}}), "not_found",
               "The session is unavailable for handoff.");
  // The desktop never reaches the family.
  expect_error(call(admin, "mcp.database.close", {{"id", desktop->id()}}), "permission_denied",
               "Use a registered MCP credential.");
}

// Writing a profile's saved queries needs reading them as well, and the
// list follows the Unicode lower case of the names.
TEST_F(McpDatabaseCalls, SavedQueryWritesNeedReadingTooAndListInUnicodeOrder) {
  // This grant can write but not read, the one combination that shows whether saved queries ask
  // for both.
  const auto writer =
      save_grant({{"name", "writer"}, {"hosts", {"database:pg"}}, {"capabilities", {"database.write"}}});
  const auto editor = save_grant(
      {{"name", "editor"}, {"hosts", {"database:pg"}}, {"capabilities", {"database.read", "database.write"}}});
  const std::string refused = "This access configuration is not authorized for the target host or capability";
  expect_error(
      call(writer.token, "mcp.database.saved.save", {{"profile_id", "pg"}, {"name", "mine"}, {"sql", "select 1"}}),
      "permission_denied", refused);
  auto saved =
      call(editor.token, "mcp.database.saved.save", {{"profile_id", "pg"}, {"name", "mine"}, {"sql", "select 1"}});
  ASSERT_TRUE(saved) << saved.error().message;
  const std::string id = (*saved)["id"];
  // The id belongs to a query that exists, so the refusal can only come from the grant.
  expect_error(call(writer.token, "mcp.database.saved.delete", {{"profile_id", "pg"}, {"id", id}}), "permission_denied",
               refused);

  // Added out of order and in mixed case. Together with "mine" from the editor the profile holds
  // seven queries. Plain byte order would put "Zeta" first; lower case puts it after "mine", and
  // the accented names follow because é sorts after z.
  for (const char* name : {"Zeta", "ébène", "alpha", "Émile", "beta", "Ébène"}) {
    auto added = admin_call("database.saved.save", {{"profile_id", "pg"}, {"name", name}, {"sql", "select 1"}});
    ASSERT_TRUE(added) << added.error().message;
  }
  auto listed = admin_call("database.saved.list", {{"profile_id", "pg"}});
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> names;
  for (const auto& query : *listed) names.push_back(query["name"]);
  // The two spellings of one name keep the order of their ids.
  const std::string ebene_a = (*listed)[4]["id"], ebene_b = (*listed)[5]["id"];
  EXPECT_LT(ebene_a, ebene_b);
  // Taking out positions 4 and 5 leaves five names whose order is fixed and can be compared whole.
  names.erase(names.begin() + 4, names.begin() + 6);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "mine", "Zeta", "Émile"}));
  // The pair is checked by lower case instead, which holds whichever spelling came first.
  EXPECT_EQ(tarno::core::files::lower_case((*listed)[4]["name"].get<std::string>()), "ébène");
  EXPECT_EQ(tarno::core::files::lower_case((*listed)[5]["name"].get<std::string>()), "ébène");

  auto deleted = call(editor.token, "mcp.database.saved.delete", {{"profile_id", "pg"}, {"id", id}});
  ASSERT_TRUE(deleted) << deleted.error().message;
}

// The keychain as the service sees it, counting what is written to it.
class CountingSecrets final : public tarno::platform::SecretStore {
 public:
  // Counts the attempt before passing it on, so a write that fails would count too. Reads and
  // removals pass through uncounted.
  std::expected<void, tarno::platform::SecretError> put(std::string_view account, std::string_view secret) override {
    ++puts;
    return inner.put(account, secret);
  }
  std::expected<tarno::platform::SecretBuffer, tarno::platform::SecretError> get(std::string_view account) override {
    return inner.get(account);
  }
  std::expected<void, tarno::platform::SecretError> remove(std::string_view account) override {
    return inner.remove(account);
  }
  // Atomic, so the count stays right even if a write comes from another thread than the one
  // reading it.
  std::atomic<int> puts{0};
  tarno::platform::MemorySecretStore inner;
};

// An agent without profile management is refused a new profile before its
// password reaches the keychain; one with it saves both.
TEST_F(McpDatabaseCalls, ANewProfileIsRefusedBeforeAnyWrite) {
  // The test keeps its own pointer to the store so it can read the count after handing it over.
  // The swap comes before the first save so that no write is missed.
  auto counting = std::make_shared<CountingSecrets>();
  tarno::platform::set_secret_store_for_testing(counting);
  const auto reader = save_grant({{"name", "reader"}, {"hosts", {"database:pg"}}, {"capabilities", {"database.read"}}});
  // The manager has no hosts and no database capability: creating a profile takes profiles.manage
  // alone.
  const auto manager =
      save_grant({{"name", "manager"}, {"hosts", Json::array()}, {"capabilities", {"profiles.manage"}}});
  const Json profile = {{"name", "new"}, {"engine", "postgresql"}, {"address", "127.0.0.1"}, {"username", "u"}};
  // Null stands for leaving the id out. A missing, an empty and a numeric id must all be refused
  // as a new profile, so none of them slips past the management check.
  for (const Json& id : {Json(nullptr), Json(""), Json(7)}) {
    Json draft = profile;
    if (!id.is_null()) draft["id"] = id;
    expect_error(call(reader.token, "mcp.database.profile.save", {{"profile", draft}, {"password", "secret"}}),
                 "permission_denied", "Connection profile management requires its own grant.");
  }
  // No password was written in any of the three attempts; a check made after the keychain write
  // would leave a count here.
  EXPECT_EQ(counting->puts.load(), 0);
  auto listed = admin_call("database.profile.list");
  ASSERT_TRUE(listed);
  // Only the two profiles from SetUp remain, so the refused drafts left no row either.
  EXPECT_EQ(listed->size(), 2u);

  auto saved = call(manager.token, "mcp.database.profile.save", {{"profile", profile}, {"password", "secret"}});
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ((*saved)["has_credentials"], true);
  // The allowed save writes the password exactly once, which also proves that the counting store
  // is the one in use and the zero above means something.
  EXPECT_EQ(counting->puts.load(), 1);
  // Puts the fixture's own store back, because the replacement is set through a namespace function
  // and would otherwise stay in place after the test.
  tarno::platform::set_secret_store_for_testing(secrets);
}

}  // namespace
