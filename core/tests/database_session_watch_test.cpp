// The watcher of a database session runs on the core's task tracker, so
// that shut-down waits for it: it is counted while the session is open and
// gone once the session ends. A close sent on the session's control channel
// ends it, and an agent's ended session is left to the registry's sweep.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "core_fixture.hpp"
#include "tarno/core/database/session.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/postgres.hpp"

namespace {

using tarno::testing::eventually;
using tarno::testing::Json;

// Opens database sessions through the command interface and then looks straight into the core to
// see what each one left behind. The id a successful open returns is the key in two registries:
// core->sessions holds the session's record, and core->database_sessions holds the live
// connection. Sessions end in the background, so a test asks for the end and then polls with
// eventually. A case with a desktop session and one with agent sessions show how the retain flag
// decides what a sweep removes.
class DatabaseSessionWatch : public tarno::testing::CoreTest {};

TEST_F(DatabaseSessionWatch, TheWatcherIsTrackedWhileTheSessionLives) {
  const auto file = dir / "local.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto saved = admin_call("database.profile.save",
                          {{"profile", {{"name", "Local"}, {"engine", "sqlite"}, {"file", file.string()}}}});
  ASSERT_TRUE(saved) << saved.error().message;

  // Taken after the profile is saved, so the two extra tasks counted below come from the open
  // alone.
  const std::size_t before = core->tasks().size();
  auto opened = admin_call("database.open", {{"profile_id", (*saved)["id"]}});
  ASSERT_TRUE(opened) << opened.error().message;
  // The registry's end task of the session, and the watcher.
  EXPECT_TRUE(eventually([&] { return core->tasks().size() == before + 2; })) << before << " " << core->tasks().size();
  auto closed = admin_call("database.close", {{"id", (*opened)["id"]}});
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_TRUE(eventually([&] { return core->tasks().size() == before; })) << core->tasks().size();
}

// Writes a table so that the profile points at a real database file. The checks are EXPECT because
// gtest's ASSERT macros return without a value and cannot be used in a function that returns a
// string.
std::string sqlite_file(const std::filesystem::path& dir) {
  const auto file = dir / "local.db";
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  return file.string();
}

TEST_F(DatabaseSessionWatch, ACloseOnTheControlChannelEndsTheSession) {
  auto saved = admin_call("database.profile.save",
                          {{"profile", {{"name", "Local"}, {"engine", "sqlite"}, {"file", sqlite_file(dir.path())}}}});
  ASSERT_TRUE(saved) << saved.error().message;
  auto opened = admin_call("database.open", {{"profile_id", (*saved)["id"]}});
  ASSERT_TRUE(opened) << opened.error().message;
  const std::string id = (*opened)["id"];
  auto session = core->sessions->find(id);
  ASSERT_NE(session, nullptr);
  // The close must be accepted by the channel, otherwise the two waits below would run out for the
  // wrong reason.
  ASSERT_TRUE(session->control.try_send(tarno::core::terminal::Close{}));
  EXPECT_TRUE(eventually([&] { return core->database_sessions->find(id) == nullptr; }));
  EXPECT_TRUE(eventually([&] { return session->finished_at.copy().has_value(); }));
  // The desktop's session stays registered for its tab.
  EXPECT_FALSE(session->retain.load());
  // The sweep takes the time as an argument, so an hour passes without waiting. The session is
  // long finished by then and still stays, as its retain flag is false.
  core->sessions->sweep(std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_NE(core->sessions->find(id), nullptr);
  // The id is still registered as a session but has no connection, and the refusal names that
  // state.
  auto later = admin_call("database.catalog", {{"id", id}});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().code, "database_disconnected");
}

TEST_F(DatabaseSessionWatch, AnAgentsEndedSessionIsSwept) {
  const std::string password = "watch-test-password";
  auto pg = tarno::testing::Postgres::start(password);
  if (!pg) GTEST_SKIP() << pg.error();
  enable_mcp();
  auto saved = admin_call("database.profile.save", {{"profile",
                                                     {{"name", "Orders"},
                                                      {"engine", "postgresql"},
                                                      {"address", "127.0.0.1"},
                                                      {"port", (*pg)->port()},
                                                      {"username", "postgres"},
                                                      {"database", "postgres"}}},
                                                    {"password", password}});
  ASSERT_TRUE(saved) << saved.error().message;
  const std::string profile = (*saved)["id"];
  // The grant names the database as "database:" plus the profile's id, so the profile has to be
  // saved first.
  const auto agent =
      save_grant({{"name", "reader"}, {"hosts", {"database:" + profile}}, {"capabilities", {"database.read"}}});
  // Ended once by its control channel and once by its token.
  for (const bool by_control : {true, false}) {
    auto opened = call(agent.token, "mcp.database.open", {{"profile_id", profile}});
    ASSERT_TRUE(opened) << opened.error().message;
    const std::string id = (*opened)["id"];
    auto session = core->sessions->find(id);
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->retain.load());
    if (by_control)
      ASSERT_TRUE(session->control.try_send(tarno::core::terminal::Close{}));
    else
      session->stop.cancel();
    EXPECT_TRUE(eventually([&] { return session->finished_at.copy().has_value(); })) << by_control;
    // Checked once, without polling: the connection must already be out of its registry when
    // finished_at is set.
    EXPECT_EQ(core->database_sessions->find(id), nullptr);
    // Still readable until the sweep's age is reached, then gone.
    core->sessions->sweep(std::chrono::steady_clock::now());
    EXPECT_NE(core->sessions->find(id), nullptr);
    // 901 seconds ahead is past the sweep's age, while the sweep at the present time just above
    // kept the session.
    core->sessions->sweep(std::chrono::steady_clock::now() + std::chrono::seconds(901));
    EXPECT_EQ(core->sessions->find(id), nullptr) << by_control;
    // The record of who owns the session must go with it.
    EXPECT_FALSE(core->sessions->owner(id));
  }
}

}  // namespace
