// The end of a persistent session gives the workspace tabs that showed it
// back to a plain shell, against a workspace of the test's own: the parked
// shell when it still runs, else a fresh session id titled after the host;
// the attached terminals are stopped and leave the registry. A rename
// retitles the live terminals attached to the session.
#include <map>

#include "core_fixture.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/service/remote_sessions.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/terminal/control.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::testing {
namespace {

namespace mux = core::service::remote_sessions;
using core::service::MuxTab;
using core::service::MuxWindows;
using protocol::RpcError;

// The tests contact no host, so the key serves purely as text to compare. Another session is
// written as the same key with a different number at the end.
constexpr const char* kKey = "tmux:7:100:$1";

// Keeps the workspace in memory and lets a test refuse the commit. The code under test loads the
// windows, edits its copy and commits it; the parked shells are read and removed through separate
// calls.
class Workspace final : public core::service::HeldWorkspace {
 public:
  // Returned by value, so edits stay invisible in `windows` until they are committed.
  std::expected<MuxWindows, RpcError> load() override { return windows; }
  std::expected<void, RpcError> commit(const MuxWindows& edited) override {
    // Checked before anything is assigned, so a refused commit changes neither the windows nor the
    // counter.
    if (refuse) return std::unexpected(RpcError("workspace_conflict", "refused"));
    windows = edited;
    ++commits;
    return {};
  }
  // Gives the recorded session id without checking that the session still runs; that is left to
  // the caller.
  std::optional<std::string> parked_shell(std::string_view tab) override {
    const auto found = parked.find(std::string(tab));
    if (found == parked.end()) return std::nullopt;
    return found->second;
  }
  void unpark(std::string_view tab) override { parked.erase(std::string(tab)); }

  // A list of windows, each a list of tabs: windows[1][0] is the first tab of the second window.
  MuxWindows windows;
  // From tab id to the session id of the shell parked behind that tab.
  std::map<std::string, std::string> parked;
  int commits = 0;
  bool refuse = false;
};

class EndedTabs : public CoreTest {
 protected:
  // Keeps the receiving end of the control channel, so a test can read what was sent to the
  // terminal.
  struct Terminal {
    std::shared_ptr<core::terminal::Session> session;
    kernel::Receiver<core::terminal::Control> control;
  };
  // A registered terminal of `target`, attached to `key` when given.
  Terminal terminal(std::string target, std::string title, std::optional<std::string> key = std::nullopt) {
    auto created = core::terminal::Session::create(runtime.executor(), std::move(target), std::move(title),
                                                   protocol::SessionKind::terminal, "host");
    // The key is set before the session enters the registry, so it is never registered without it.
    created.session->info.lock()->remote_session_key = std::move(key);
    core->sessions->insert(created.session, "admin");
    return {created.session, std::move(created.control)};
  }
  // Copies id, title and key from the terminal as they are now. `target` is passed separately and
  // has to match the terminal's own by hand, as for "g" below.
  MuxTab tab(std::string id, const Terminal& shown, std::string target = "h") {
    const auto info = shown.session->snapshot();
    return {std::move(id), info.id, std::move(target), info.title, std::nullopt, info.remote_session_key, std::nullopt};
  }
  std::uint64_t sessions_version() const { return core->events().versions().sessions; }
  std::expected<void, RpcError> end(Workspace& workspace) {
    return mux::return_ended_mux_tabs_to_shell(*core, workspace, "h", kKey, "Build host");
  }
  // Takes one message off the channel, so it can be asked once per terminal. Both signs are
  // required: the cancelled stop and a Close as the next message.
  static bool stopped(Terminal& t) {
    auto message = t.control.try_recv();
    return t.session->stop.is_cancelled() && message && std::holds_alternative<core::terminal::Close>(*message);
  }
};

TEST_F(EndedTabs, ASessionNoTabShowsChangesNothing) {
  // Same host and nearly the same key, $2 in place of $1, so a comparison by host or by part of
  // the key would be caught.
  auto other = terminal("h", "other", "tmux:7:100:$2");
  Workspace workspace;
  workspace.windows = {{tab("t1", other)}};
  const auto before = sessions_version();
  ASSERT_TRUE(end(workspace));
  EXPECT_EQ(workspace.commits, 0);
  EXPECT_EQ(sessions_version(), before);
  EXPECT_TRUE(core->sessions->find(other.session->id()));
}

TEST_F(EndedTabs, EveryTabOfTheSessionGoesBackToAShell) {
  auto parked = terminal("h", "zsh ~");
  auto exited = terminal("h", "old shell");
  // Ended but still recorded as the parked shell of t2, which must then not be given back.
  exited.session->finish(0);
  auto first = terminal("h", "tarno-1", kKey);
  auto second = terminal("h", "tarno-1", kKey);
  auto third = terminal("h", "tarno-1", kKey);
  auto elsewhere = terminal("g", "tarno-1", kKey);
  Workspace workspace;
  // t1 has a running parked shell, t2 an ended one and t3 none. t4 shows the same key on host "g"
  // and must be left alone, though it has a parked shell too.
  workspace.windows = {{tab("t1", first), tab("t4", elsewhere, "g")}, {tab("t2", second), tab("t3", third)}};
  workspace.parked = {{"t1", parked.session->id()}, {"t2", exited.session->id()}, {"t4", parked.session->id()}};
  const auto before = sessions_version();

  ASSERT_TRUE(end(workspace));
  EXPECT_EQ(workspace.commits, 1);
  // Three tabs and three terminals change, but the version moves by one: they are announced as a
  // single change.
  EXPECT_EQ(sessions_version(), before + 1);
  const MuxTab& back = workspace.windows[0][0];
  EXPECT_EQ(back.session_id, parked.session->id());
  EXPECT_EQ(back.title, "zsh ~");
  EXPECT_FALSE(back.remote_session_key);
  for (const MuxTab* fresh : {&workspace.windows[1][0], &workspace.windows[1][1]}) {
    SCOPED_TRACE(fresh->id);
    EXPECT_TRUE(platform::parse_uuid(fresh->session_id)) << fresh->session_id;
    // Parsing and formatting again must give the same text, so the id is already in the form that
    // format_uuid writes.
    EXPECT_EQ(fresh->session_id, platform::format_uuid(*platform::parse_uuid(fresh->session_id)));
    EXPECT_EQ(fresh->title, "Build host");
    EXPECT_FALSE(fresh->remote_session_key);
  }
  EXPECT_NE(workspace.windows[1][0].session_id, workspace.windows[1][1].session_id);
  // Another host's tab with the same key text stays as it was.
  EXPECT_EQ(workspace.windows[0][1].session_id, elsewhere.session->id());
  EXPECT_EQ(workspace.windows[0][1].remote_session_key, kKey);
  // The entries of t1 and t2 are both removed, the one whose shell had ended included.
  EXPECT_EQ(workspace.parked, (std::map<std::string, std::string>{{"t4", parked.session->id()}}));

  // The test's own pointers keep these sessions alive after they leave the registry, so their stop
  // and messages can still be read.
  for (Terminal* t : {&first, &second, &third}) {
    EXPECT_FALSE(core->sessions->find(t->session->id()));
    EXPECT_TRUE(stopped(*t));
  }
  for (const Terminal* t : {&parked, &elsewhere}) EXPECT_TRUE(core->sessions->find(t->session->id()));
  EXPECT_FALSE(elsewhere.session->stop.is_cancelled());
}

TEST_F(EndedTabs, ARefusedCommitLeavesTheTerminalsRunning) {
  auto shown = terminal("h", "tarno-1", kKey);
  Workspace workspace;
  workspace.windows = {{tab("t1", shown)}};
  // The parked id names no session, so a fresh shell would be due. Its entry must still survive,
  // as parked shells may be dropped only after a successful commit.
  workspace.parked = {{"t1", "gone"}};
  workspace.refuse = true;
  const auto before = sessions_version();
  auto ended = end(workspace);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "workspace_conflict");
  EXPECT_EQ(workspace.windows[0][0].session_id, shown.session->id());
  EXPECT_EQ(workspace.parked.size(), 1u);
  EXPECT_TRUE(core->sessions->find(shown.session->id()));
  EXPECT_FALSE(shown.session->stop.is_cancelled());
  // Nothing changed, so listeners must not be told to reload.
  EXPECT_EQ(sessions_version(), before);
}

// Host and key must both match: the second terminal shares only the key, the third only the host.
TEST_F(EndedTabs, ARenameRetitlesTheAttachedTerminalsOnly) {
  auto attached = terminal("h", "tarno-1", kKey);
  auto other_host = terminal("g", "tarno-1", kKey);
  auto plain = terminal("h", "zsh");
  const auto before = sessions_version();
  mux::retitle_attached_terminals(*core, "h", kKey, "build");
  EXPECT_EQ(attached.session->snapshot().title, "build");
  EXPECT_EQ(other_host.session->snapshot().title, "tarno-1");
  EXPECT_EQ(plain.session->snapshot().title, "zsh");
  EXPECT_EQ(sessions_version(), before + 1);
}

}  // namespace
}  // namespace tarno::testing
