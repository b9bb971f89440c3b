// The watcher of a database session runs on the core's task tracker, so
// that shut-down waits for it: it is counted while the session is open and
// gone once the session ends.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "core_fixture.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/testing/eventually.hpp"

namespace {

using tarno::testing::eventually;
using tarno::testing::Json;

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

  const std::size_t before = core->tasks().size();
  auto opened = admin_call("database.open", {{"profile_id", (*saved)["id"]}});
  ASSERT_TRUE(opened) << opened.error().message;
  // The registry's end task of the session, and the watcher.
  EXPECT_TRUE(eventually([&] { return core->tasks().size() == before + 2; })) << before << " " << core->tasks().size();
  auto closed = admin_call("database.close", {{"id", (*opened)["id"]}});
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_TRUE(eventually([&] { return core->tasks().size() == before; })) << core->tasks().size();
}

}  // namespace
