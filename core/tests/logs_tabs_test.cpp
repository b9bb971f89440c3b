// Log tabs of the workspace in process: the tab limit refuses a new tab and
// leaves no session open, closing a session shown in two windows removes
// both tabs in one commit, and deleting a source keeps other tabs that
// share its id as their target.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/core/service/workspaces.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::testing {
namespace {

namespace ws = core::service::workspaces;

// Saves one local log source and gives the tests direct access to the stored window layout. Tests
// arrange tabs with edit(), call the workspace function under test, then compare a fresh layout().
class LogTabs : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    auto saved = admin_call("logs.source.save", {{"source", {{"target", "local"}, {"path", "/var/log/app.log"}}}});
    ASSERT_TRUE(saved);
    source = core->logs->source((*saved)["id"].get<std::string>()).value();
  }
  // Edits the stored layout directly, in one commit.
  template <class F>
  void edit(F change) {
    // The lock is held from the load to the commit, so no other holder of it can commit in between
    // and have its change overwritten. An ASSERT that fails in here leaves this function, not the
    // calling test.
    std::lock_guard guard(core->workspace->lock);
    auto layout = ws::load_workspace(*core);
    ASSERT_TRUE(layout);
    change(*layout);
    ASSERT_TRUE(ws::commit_workspace(*core, std::move(*layout)));
  }
  ws::WorkspaceSnapshot layout() {
    std::lock_guard guard(core->workspace->lock);
    return ws::load_workspace(*core).value();
  }
  // The default session id is made anew for each call, so a tab built without one points at no
  // open session.
  static ws::WorkspaceTab tab(std::string kind, std::string target, std::string session = platform::uuid_v4_string()) {
    return ws::WorkspaceTab{
        platform::uuid_v4_string(), std::move(session), std::move(target), "t", std::move(kind), {}, {}, {}};
  }
  // Counts over all windows, since a session can be shown in more than one.
  std::size_t count(const ws::WorkspaceSnapshot& l, std::string_view kind) {
    std::size_t n = 0;
    for (const auto& w : l.windows)
      for (const auto& t : w.tabs) n += t.kind == kind;
    return n;
  }

  core::logs::Source source;
};

TEST_F(LogTabs, TabLimitLeavesNoSession) {
  edit([&](ws::WorkspaceSnapshot& l) {
    // These are monitor tabs, so the refusal comes from the number of tabs of any kind and not
    // from the number of open logs.
    for (int i = 0; i < 128; ++i) l.windows[0].tabs.push_back(tab("monitor", "m" + std::to_string(i)));
  });
  auto attached = ws::attach_workspace_log(*core, "main", source, false);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().code, "resource_limit");
  // No session was left behind: all 12 may still be opened.
  for (int i = 0; i < 12; ++i)
    EXPECT_TRUE(core->logs->add_session(source.id, "w" + std::to_string(i), false, core->cancel())) << i;
}

TEST_F(LogTabs, CloseRemovesTabsOfTwoWindowsInOneCommit) {
  auto attached = ws::attach_workspace_log(*core, "main", source, false);
  ASSERT_TRUE(attached) << attached.error().message;
  const std::string id = attached->first->id;
  edit([&](ws::WorkspaceSnapshot& l) {
    ASSERT_TRUE(ws::create_window(l, "w2", std::nullopt));
    // The same session id as the tab in the main window, so one session now has a tab in each of
    // two windows.
    l.windows.back().tabs.push_back(tab("log", source.id, id));
    // Has the source id as its target but is no log tab, so the close must leave it alone.
    l.windows.back().tabs.push_back(tab("monitor", source.id));
  });
  // Read after the edit, whose own commit must not count. If this is 7, the close must give 8; one
  // commit per window would give 9.
  const auto before = layout().revision;
  ASSERT_EQ(count(layout(), "log"), 2u);
  ASSERT_TRUE(ws::close_workspace_log(*core, id));
  const auto after = layout();
  EXPECT_EQ(after.revision, before + 1);
  EXPECT_EQ(count(after, "log"), 0u);
  EXPECT_EQ(count(after, "monitor"), 1u);
  EXPECT_FALSE(core->logs->session(id));
}

TEST_F(LogTabs, DeletingTheSourceKeepsOtherKindsOfTabs) {
  auto plain = ws::attach_workspace_log(*core, "main", source, false);
  auto history = ws::attach_workspace_log(*core, "main", source, true);
  ASSERT_TRUE(plain && history);
  // The last argument is part of what identifies a session: false and true open two on one source,
  // and asking again with true gives back the one already open.
  EXPECT_NE(plain->first->id, history->first->id);
  auto again = ws::attach_workspace_log(*core, "main", source, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first->id, history->first->id);
  EXPECT_FALSE(again->second);
  edit([&](ws::WorkspaceSnapshot& l) {
    l.windows[0].tabs.push_back(tab("monitor", source.id));
    l.windows[0].tabs.push_back(tab("log", source.id));  // its session closed long ago
  });
  // Log tabs go by their target, whether or not their session is open: both live ones and the one
  // with a made-up session id. The monitor tab has the same target and stays.
  ASSERT_TRUE(ws::delete_workspace_log_source_checked(*core, source.id, std::nullopt));
  const auto after = layout();
  EXPECT_EQ(count(after, "log"), 0u);
  EXPECT_EQ(count(after, "monitor"), 1u);
  EXPECT_FALSE(core->logs->session(plain->first->id));
  EXPECT_FALSE(core->logs->session(history->first->id));
}

}  // namespace
}  // namespace tarno::testing
