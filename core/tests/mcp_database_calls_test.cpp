// mcp.database through Core::call, in process, where a session can be
// handed to an agent and the handler's order of checks shows: the session
// checks before the action, database.write for row writes, the close rule
// of delegated sessions, and the refusals that no catalog row reaches.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "tarno/core/database/session.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/protocol/database.hpp"

namespace {

using tarno::protocol::SessionKind;
using tarno::protocol::database::DatabaseEngine;
using tarno::protocol::database::DatabaseProfile;
using tarno::testing::CoreTest;
using tarno::testing::Json;
using tarno::testing::Result;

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
    ASSERT_TRUE(core->store().put("database_profiles", "pg", pg));
    DatabaseProfile lite;
    lite.id = "lite";
    lite.name = "notes";
    lite.engine = DatabaseEngine::sqlite;
    ASSERT_TRUE(core->store().put("database_profiles", "lite", lite));
    profile = pg;
  }

  // A live database session on the pg profile, registered for `owner`.
  std::shared_ptr<tarno::core::terminal::Session> open_session(const std::string& owner) {
    auto created =
        tarno::core::terminal::Session::create(runtime.executor(), "database:pg", "orders", SessionKind::database, "");
    core->sessions->insert(created.session, owner);
    tarno::core::database::DatabaseRoute route;
    route.profile = profile;
    core->database_sessions->insert(created.session->id(), std::make_shared<tarno::core::database::DatabaseSession>(
                                                               std::move(route), tarno::kernel::CancellationToken()));
    return created.session;
  }

  void expect_error(const Result& result, const std::string& code, const std::string& message) {
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error().code, code);
    EXPECT_EQ(result.error().message, message);
  }

  DatabaseProfile profile;
};

TEST_F(McpDatabaseCalls, SessionChecksComeFirstAndTheCloseRuleHolds) {
  const auto reader = save_grant(
      {{"name", "reader"}, {"hosts", {"database:pg", "database:lite"}}, {"capabilities", {"database.read"}}});
  const auto other = save_grant({{"name", "other"}, {"hosts", {"database:pg"}}, {"capabilities", {"database.read"}}});
  auto mine = open_session(reader.id);
  const std::string id = mine->id();

  // Without id the missing field, whatever the action; with it the action.
  expect_error(call(reader.token, "mcp.database.nothing", Json::object()), "invalid_input", "Missing field: id");
  expect_error(call(reader.token, "mcp.database.nothing", {{"id", id}}), "unknown_action", "Unknown database action.");
  expect_error(call(reader.token, "mcp.database.nothing", {{"id", "gone"}}), "not_found",
               "The session is unavailable for handoff.");
  expect_error(call(other.token, "mcp.database.query.status", {{"id", id}, {"query_id", "q"}}), "not_found",
               "The session is unavailable for handoff.");
  expect_error(call(reader.token, "mcp.database.query.status", {{"id", id}, {"query_id", "q"}}), "not_found",
               "The query result is unavailable.");
  expect_error(call(reader.token, "mcp.database.query.rows", {{"id", id}}), "invalid_input", "Missing field: query_id");
  // database.read alone: the row writers refused after the session checks.
  for (const char* method : {"mcp.database.rows.mutate", "mcp.database.rows.import"}) {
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
  expect_error(call(reader.token, "mcp.database.format", {{"profile_id", "pg"}}), "invalid_input",
               "Missing field: sql");
  expect_error(call(reader.token, "mcp.database.format", {{"profile_id", "none"}}), "database_profile_missing",
               "The database connection profile was not found.");
  expect_error(call(reader.token, "mcp.database.profile.test", {{"profile_id", "lite"}}), "permission_denied",
               "Local SQLite is available in the desktop workspace.");
  expect_error(call(other.token, "mcp.database.open", {{"profile_id", "lite"}}), "permission_denied",
               "This access configuration is not authorized for the target host or capability");

  // A desktop session handed to the reader: visible to it, not closed by it.
  auto desktop = open_session("admin");
  expect_error(call(reader.token, "mcp.database.close", {{"id", desktop->id()}}), "not_found",
               "The session is unavailable for handoff.");
  desktop->handoff.holder = reader.id;
  expect_error(call(reader.token, "mcp.database.close", {{"id", desktop->id()}}), "control_required",
               "Release the delegated session to keep the desktop session open.");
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
  expect_error(call(reader.token, "mcp.database.close", {{"id", id}}), "not_found",
               "The session is unavailable for handoff.");
  // The desktop never reaches the family.
  expect_error(call(admin, "mcp.database.close", {{"id", desktop->id()}}), "permission_denied",
               "Use a registered MCP credential.");
}

}  // namespace
