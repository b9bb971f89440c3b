// The tabs of live sessions: terminals, database and Redis sessions and
// persistent remote sessions enter, reconnect, return to their shell and
// leave the workspace here, each change one complete edit under the
// workspace lock.
#include <algorithm>

#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/workspaces.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/session_info.hpp"

namespace tarno::core::service {

using protocol::RpcError;
using workspaces::commit_workspace;
using workspaces::load_workspace;
using workspaces::WorkspaceSnapshot;
using workspaces::WorkspaceTab;

namespace {

// A core without a session registry answers like an unknown id, with null, so callers need a
// single check.
std::shared_ptr<terminal::Session> registered(Core& core, std::string_view id) {
  return core.sessions ? core.sessions->find(id) : nullptr;
}

// The tab of the window that a replacement session takes over.
std::expected<std::size_t, RpcError> reconnect_position(Core& core, const std::vector<WorkspaceTab>& tabs,
                                                        std::string_view replace_session_id, std::string_view target,
                                                        bool opens_remote_session) {
  // Three things must agree: the session shown, the target it leads to, and an empty kind. The
  // kind test keeps log tabs out, whose kind is "log", so a terminal cannot take one over.
  auto it = std::find_if(tabs.begin(), tabs.end(), [&](const WorkspaceTab& tab) {
    return tab.session_id == replace_session_id && tab.target == target && !tab.kind;
  });
  // The same error covers a tab that is gone, one that already shows another session and one with
  // a different target. To the caller, each means that its picture of the window is out of date.
  if (it == tabs.end())
    return std::unexpected(
        RpcError::localized("workspace_conflict", "core.the.original.tab.was.closed.moved.a818b19e"));
  // A persistent session may be opened into the tab of a shell that runs.
  if (!opens_remote_session)
    if (auto old = registered(core, replace_session_id); old && !old->snapshot().ended())
      return std::unexpected(RpcError::localized("invalid_input", "core.the.terminal.is.still.running.and.2f730da9"));
  // A position is returned instead of a pointer, so callers index their own vector. It holds only
  // until that vector is next edited, for example by an insert or an erase.
  return static_cast<std::size_t>(it - tabs.begin());
}

// A template because both the stored WorkspaceTab and the MuxTab handed out by a hold are
// rewritten this way. The tab's own id, its target and its place in the window stay, so the user
// sees the same tab with another session in it.
template <class Tab>
void rewrite(Tab& tab, const protocol::SessionInfo& info) {
  tab.session_id = info.id;
  tab.title = info.title;
  tab.terminal_profile_id = info.terminal_profile_id;
  // Copied even when empty, so a tab that returns from a persistent session to its shell also
  // loses the key.
  tab.remote_session_key = info.remote_session_key;
  tab.redis_database = info.redis_database;
}

// Searches windows in order and writes `window` only on a hit. The pointer leads into the layout's
// tab vector and is invalid after an insert or erase there, or once the layout is moved into a
// commit.
WorkspaceTab* first_tab_of(WorkspaceSnapshot& layout, std::string_view session_id, std::size_t* window) {
  for (std::size_t w = 0; w < layout.windows.size(); ++w)
    for (auto& tab : layout.windows[w].tabs)
      if (tab.session_id == session_id) {
        *window = w;
        return &tab;
      }
  return nullptr;
}

}  // namespace

std::expected<void, RpcError> check_window(Core& core, std::string_view window_id) {
  return workspaces::check_window(core, window_id);
}

// Asks ahead whether a session may take over a tab, and returns what the tab holds now. The lock
// ends with this call, so the answer can age; attach_workspace_terminal runs the same check again
// under its own lock before it changes anything.
std::expected<std::optional<TerminalTab>, RpcError> check_workspace_terminal(Core& core, std::string_view window_id,
                                                                             std::string_view replace_session_id,
                                                                             std::string_view target,
                                                                             bool opens_remote_session) {
  std::lock_guard guard(core.workspace->lock);
  auto layout = load_workspace(core);
  if (!layout) return std::unexpected(std::move(layout.error()));
  auto window = workspaces::window_index(layout->windows, window_id);
  if (!window) return std::unexpected(std::move(window.error()));
  const auto& tabs = layout->windows[*window].tabs;
  auto at = reconnect_position(core, tabs, replace_session_id, target, opens_remote_session);
  if (!at) return std::unexpected(std::move(at.error()));
  // The fields are read from the loaded layout while it is alive; `tabs` refers into a local that
  // goes with this call.
  return TerminalTab{tabs[*at].id, tabs[*at].remote_session_key, tabs[*at].redis_database};
}

// Puts a session into the workspace in one of two ways. With a replace_session_id it takes over
// that tab in place; without one it gets a new tab in the window, unless some window already shows
// it. The returned placement says whether a shell was kept under the tab.
std::expected<TerminalPlacement, RpcError> attach_workspace_terminal(Core& core, std::string_view window_id,
                                                                     const protocol::SessionInfo& info,
                                                                     std::optional<std::string> replace_session_id,
                                                                     bool opens_remote_session,
                                                                     std::optional<std::string> tab_id) {
  std::lock_guard guard(core.workspace->lock);
  auto layout = load_workspace(core);
  if (!layout) return std::unexpected(std::move(layout.error()));
  auto window = workspaces::window_index(layout->windows, window_id);
  if (!window) return std::unexpected(std::move(window.error()));
  auto& tabs = layout->windows[*window].tabs;
  if (replace_session_id) {
    // The target comes from the new session's info, so a session to another target cannot slip
    // into the old tab.
    auto at = reconnect_position(core, tabs, *replace_session_id, info.target, opens_remote_session);
    if (!at) return std::unexpected(std::move(at.error()));
    auto& tab = tabs[*at];
    // The shell stays under the tab while the persistent session shows.
    std::optional<std::string> keeps_shell;
    // Must be read before rewrite, which overwrites remote_session_key. A shell is kept only if
    // the tab shows no persistent session yet and the old session is still registered. The tab's
    // id is copied because the layout is moved into the commit below.
    if (opens_remote_session && !tab.remote_session_key && registered(core, *replace_session_id)) keeps_shell = tab.id;
    rewrite(tab, info);
    // The layout is saved before the shell is recorded, so a failed commit leaves no shell noted
    // under a tab that still shows it.
    if (auto committed = commit_workspace(core, std::move(*layout)); !committed)
      return std::unexpected(std::move(committed.error()));
    // Keyed by tab id, because the tab's session id now names the persistent session.
    // close_workspace_terminal looks the shell up by the same key.
    if (keeps_shell) core.workspace->set_shell(std::move(*keeps_shell), *replace_session_id);
    return TerminalPlacement{json::Value(keeps_shell.has_value()), keeps_shell.has_value()};
  }
  std::size_t ignored = 0;
  // Attaching a session twice changes nothing: a tab in any window, not just the requested one,
  // counts as done, and the given tab_id goes unused. The window index is not needed here.
  if (first_tab_of(*layout, info.id, &ignored)) return TerminalPlacement{json::Value(false), false};
  // A caller may bring its own tab id; otherwise a random UUID is made. The kind stays empty,
  // which is what lets reconnect_position accept this tab later.
  WorkspaceTab tab{tab_id ? std::move(*tab_id) : platform::uuid_v4_string(),
                   info.id,
                   info.target,
                   info.title,
                   std::nullopt,
                   info.redis_database,
                   info.terminal_profile_id,
                   info.remote_session_key};
  if (auto inserted = workspaces::insert_workspace_tab(layout->windows, *window, std::move(tab)); !inserted)
    return std::unexpected(std::move(inserted.error()));
  if (auto committed = commit_workspace(core, std::move(*layout)); !committed)
    return std::unexpected(std::move(committed.error()));
  return TerminalPlacement{json::Value(false), false};
}

// Closing a tab's session either brings back the shell kept under the tab or removes the tab. A
// session without a tab counts as success, with no commit.
std::expected<void, RpcError> close_workspace_terminal(Core& core, std::string_view session_id) {
  std::lock_guard guard(core.workspace->lock);
  auto layout = load_workspace(core);
  if (!layout) return std::unexpected(std::move(layout.error()));
  std::size_t window = 0;
  WorkspaceTab* tab = first_tab_of(*layout, session_id, &window);
  if (!tab) return {};
  // Copied now, since the tab may be erased and the layout is moved away before forget_shell needs
  // the id.
  const std::string tab_id = tab->id;
  const auto shell_id = core.workspace->shell_of(tab_id);
  // A recorded shell counts only while its session is still registered. If it has left the
  // registry meanwhile, the tab is removed as if no shell had been kept.
  auto shell = shell_id ? registered(core, *shell_id) : nullptr;
  if (shell) {
    // The tab keeps its id and place and takes the shell's current title and fields from a fresh
    // snapshot.
    rewrite(*tab, shell->snapshot());
  } else {
    auto& w = layout->windows[window];
    // The distance from the start of the vector turns the pointer into an index: the third tab
    // gives 2. The selection is repaired afterwards because the erased tab may have been the
    // active one.
    w.tabs.erase(w.tabs.begin() + (tab - w.tabs.data()));
    w.repair_selection();
  }
  if (auto committed = commit_workspace(core, std::move(*layout)); !committed)
    return std::unexpected(std::move(committed.error()));
  // Runs after the commit, so a failed one keeps the record and closing can be tried again. It
  // covers both branches: the shell is now the tab's session, or the tab is gone.
  core.workspace->forget_shell(tab_id);
  return {};
}

// Commits only when a tab went, so that closing a session without a tab
// does not make the desktop's revision stale.
std::expected<void, RpcError> remove_workspace_session(Core& core, std::string_view session_id) {
  std::lock_guard guard(core.workspace->lock);
  auto layout = load_workspace(core);
  if (!layout) return std::unexpected(std::move(layout.error()));
  bool removed = false;
  for (auto& window : layout->windows) {
    // The non-short-circuiting `|=` makes the erase run for each window, so tabs of the session in
    // later windows go too. Unlike close_workspace_terminal, no kept shell is brought back.
    removed |= std::erase_if(window.tabs, [&](const WorkspaceTab& t) { return t.session_id == session_id; }) > 0;
    window.repair_selection();
  }
  // Selections repaired above are dropped with the local layout here, since without a removed tab
  // there is nothing to save.
  if (!removed) return {};
  if (auto committed = commit_workspace(core, std::move(*layout)); !committed)
    return std::unexpected(std::move(committed.error()));
  return {};
}

namespace {

// The workspace lock from hold_workspace to the end of the hold; the tabs
// handed out are written back by position.
class Held final : public HeldWorkspace {
 public:
  // Locks on construction and unlocks on destruction. The mutex is a plain std::mutex, so a thread
  // that owns a hold must not call the functions here that take the workspace lock themselves; it
  // would block on itself.
  explicit Held(Core& core) : core_(core), guard_(core.workspace->lock) {}

  // Must run before commit, which edits the snapshot stored here. The caller gets copies of the
  // tabs, in the same window and tab order, and that order is what commit relies on.
  std::expected<MuxWindows, RpcError> load() override {
    auto layout = load_workspace(core_);
    if (!layout) return std::unexpected(std::move(layout.error()));
    layout_ = std::move(*layout);
    MuxWindows windows;
    for (const auto& window : layout_.windows) {
      auto& tabs = windows.emplace_back();
      for (const auto& t : window.tabs)
        tabs.push_back(MuxTab{t.id, t.session_id, t.target, t.title, t.terminal_profile_id, t.remote_session_key,
                              t.redis_database});
    }
    return windows;
  }

  std::expected<void, RpcError> commit(const MuxWindows& windows) override {
    // Edits go into a copy, so a failed commit leaves layout_ as it was loaded or last committed.
    WorkspaceSnapshot edited = layout_;
    // Stops at the shorter of both lists, so windows or tabs that the caller added or dropped have
    // no effect; this path can only change the fields of existing tabs.
    for (std::size_t w = 0; w < edited.windows.size() && w < windows.size(); ++w) {
      auto& tabs = edited.windows[w].tabs;
      for (std::size_t i = 0; i < tabs.size() && i < windows[w].size(); ++i) {
        const MuxTab& m = windows[w][i];
        // The position finds the tab and the id confirms it. If the caller reordered its list,
        // tabs whose ids no longer line up keep their old content and do not take a neighbour's
        // session.
        if (tabs[i].id != m.id) continue;
        tabs[i].session_id = m.session_id;
        tabs[i].title = m.title;
        tabs[i].terminal_profile_id = m.terminal_profile_id;
        tabs[i].remote_session_key = m.remote_session_key;
        tabs[i].redis_database = m.redis_database;
      }
    }
    auto committed = commit_workspace(core_, edited);
    if (!committed) return std::unexpected(std::move(committed.error()));
    // Counted up by hand so that the held snapshot follows the commit. A second commit on the same
    // hold then builds on this state without another load.
    ++edited.revision;
    layout_ = std::move(edited);
    return {};
  }

  // Takes no lock of its own, as the hold already has it.
  std::optional<std::string> parked_shell(std::string_view tab_id) override {
    return core_.workspace->shell_of(tab_id);
  }
  void unpark(std::string_view tab_id) override { core_.workspace->forget_shell(tab_id); }

 private:
  Core& core_;
  // Declared before layout_, so on destruction the snapshot goes first and the lock is released
  // after it.
  std::lock_guard<std::mutex> guard_;
  WorkspaceSnapshot layout_;
};

}  // namespace

// The lock is taken inside this call and lasts as long as the returned pointer, so callers should
// keep it only for the length of their edit.
std::unique_ptr<HeldWorkspace> hold_workspace(Core& core) { return std::make_unique<Held>(core); }

// Changes only the caller's copy; the layout sees it once the hold's commit is given the list that
// contains this tab.
void replace_workspace_terminal(MuxTab& tab, const protocol::SessionInfo& info) { rewrite(tab, info); }

// Gives a persistent session's new name to its tabs and to the sessions attached to it. Target and
// key must both match, so an equal key on another target is left alone, as are tabs without a key.
std::expected<void, RpcError> rename_workspace_tabs(Core& core, std::string_view target, std::string_view key,
                                                    std::string_view name) {
  std::lock_guard guard(core.workspace->lock);
  auto layout = load_workspace(core);
  if (!layout) return std::unexpected(std::move(layout.error()));
  bool changed = false;
  for (auto& window : layout->windows)
    for (auto& tab : window.tabs)
      if (tab.target == target && tab.remote_session_key == key) {
        tab.title = std::string(name);
        changed = true;
      }
  // Without a matching tab there is no commit, yet the sessions below are still renamed.
  if (changed)
    if (auto committed = commit_workspace(core, std::move(*layout)); !committed)
      return std::unexpected(std::move(committed.error()));
  // The attached terminals take the name under the same lock, so that no
  // workspace edit in between sees the tabs and their sessions disagree.
  for (const auto& session : core.sessions->all()) {
    // Each session's info is locked for its own loop step only, inside the workspace lock. Code
    // that needs both locks should take them in this order.
    auto info = session->info.lock();
    if (info->target == target && info->remote_session_key == key) info->title = std::string(name);
  }
  // Sent whether or not anything matched, and while the workspace lock is still held.
  core.events().publish_resource(events::ResourceKind::sessions);
  return {};
}

namespace workspaces {

// Collects the session in front in each window, at most one per window. Parked windows and windows
// without an active tab add nothing, nor does an active id that matches no tab. The list follows
// window order and may repeat a session that two windows show.
std::expected<std::vector<std::string>, RpcError> active_workspace_sessions(Core& core) {
  std::lock_guard guard(core.workspace->lock);
  auto layout = load_workspace(core);
  if (!layout) return std::unexpected(std::move(layout.error()));
  std::vector<std::string> shown;
  for (const auto& window : layout->windows) {
    if (window.parked || !window.active_tab_id) continue;
    for (const auto& tab : window.tabs)
      if (tab.id == *window.active_tab_id) {
        shown.push_back(tab.session_id);
        break;
      }
  }
  return shown;
}

// ---- Log tabs ----

namespace {

// Removes the log tabs that pass `test` from every window; whether any
// window changed.
template <class Test>
bool remove_workspace_logs(WorkspaceSnapshot& layout, Test test) {
  bool changed = false;
  for (auto& window : layout.windows) {
    const auto before = window.tabs.size();
    // The kind is checked before the test, so a terminal tab whose session id or target happens to
    // match stays.
    std::erase_if(window.tabs, [&](const WorkspaceTab& tab) { return tab.kind == "log" && test(tab); });
    if (window.tabs.size() != before) {
      window.repair_selection();
      changed = true;
    }
  }
  return changed;
}

// Returns a pointer into the given layout, or null if no window has the id; it must not outlive
// that layout.
const workspaces::WorkspaceWindow* find_window(const WorkspaceSnapshot& layout, std::string_view window_id) {
  for (const auto& window : layout.windows)
    if (window.id == window_id) return &window;
  return nullptr;
}

}  // namespace

// Takes no lock, so the callers hold the workspace lock. A source can be open twice in one window,
// once with history and once without, because the session's `large` flag must equal `history`.
// Tabs whose log session cannot be fetched are passed over.
core::logs::SharedSession find_workspace_log(Core& core, const std::vector<WorkspaceTab>& tabs,
                                             std::string_view source_id, bool history) {
  for (const auto& tab : tabs) {
    if (tab.kind != "log" || tab.target != source_id) continue;
    auto session = core.logs->session(tab.session_id);
    if (session && (*session)->large == history) return std::move(*session);
  }
  return nullptr;
}

// Separates two kinds of absence: an unknown window is an error, while a known window without such
// a log tab is a success that carries null.
std::expected<core::logs::SharedSession, RpcError> active_workspace_log(Core& core, std::string_view window_id,
                                                                        std::string_view source_id, bool history) {
  std::lock_guard guard(core.workspace->lock);
  auto layout = load_workspace(core);
  if (!layout) return std::unexpected(std::move(layout.error()));
  const auto* window = find_window(*layout, window_id);
  if (!window) return std::unexpected(workspaces::window_not_found());
  return find_workspace_log(core, window->tabs, source_id, history);
}

// Shows a log source in a window and reuses the tab that already shows it. Search, session start
// and commit share one lock, so two requests at once cannot both add a tab for the same source.
// The flag is false for a reused session and otherwise comes from add_session_with_scope.
std::expected<std::pair<core::logs::SharedSession, bool>, RpcError> attach_workspace_log(
    Core& core, std::string_view window_id, const core::logs::Source& source, bool history) {
  std::lock_guard guard(core.workspace->lock);
  auto layout = load_workspace(core);
  if (!layout) return std::unexpected(std::move(layout.error()));
  auto index = workspaces::window_index(layout->windows, window_id);
  if (!index) return std::unexpected(workspaces::window_not_found());
  if (auto shown = find_workspace_log(core, layout->windows[*index].tabs, source.id, history))
    return std::pair{std::move(shown), false};
  // The session has to exist before the tab, because the tab stores its id. From here on, every
  // failure must pass the close below.
  auto added = core.logs->add_session_with_scope(source.id, std::nullopt, history, core.cancel(), std::nullopt);
  if (!added) return std::unexpected(std::move(added.error()));
  WorkspaceTab tab{
      platform::uuid_v4_string(), added->first->id, source.id, source.name, std::string("log"), {}, {}, {}};
  auto inserted = workspaces::insert_workspace_tab(layout->windows, *index, std::move(tab));
  // Insert and commit errors are folded into one result, so a single branch undoes the session for
  // both.
  if (inserted) {
    if (auto committed = commit_workspace(core, std::move(*layout)); !committed)
      inserted = std::unexpected(std::move(committed.error()));
  }
  if (!inserted) {
    // No log session is left open without its tab.
    core.logs->close(added->first->id);
    return std::unexpected(std::move(inserted.error()));
  }
  return std::move(*added);
}

std::expected<void, RpcError> close_workspace_log(Core& core, std::string_view session_id) {
  std::lock_guard guard(core.workspace->lock);
  auto layout = load_workspace(core);
  if (!layout) return std::unexpected(std::move(layout.error()));
  if (remove_workspace_logs(*layout, [&](const WorkspaceTab& tab) { return tab.session_id == session_id; }))
    if (auto committed = commit_workspace(core, std::move(*layout)); !committed)
      return std::unexpected(std::move(committed.error()));
  // Closed even if no tab showed it, but only after the layout is saved: a failed commit returns
  // above and leaves the session open with its tab.
  core.logs->close(session_id);
  return {};
}

std::expected<void, RpcError> delete_workspace_log_source_checked(Core& core, std::string_view source_id,
                                                                  std::optional<core::logs::Source> expected) {
  std::lock_guard guard(core.workspace->lock);
  // The source goes first, so a refused deletion returns with the tabs untouched. `expected` is
  // handed on to the deletion.
  if (auto deleted = core.logs->delete_source(core.store(), source_id, std::move(expected)); !deleted)
    return std::unexpected(std::move(deleted.error()));
  auto layout = load_workspace(core);
  if (!layout) return std::unexpected(std::move(layout.error()));
  // Log tabs carry the source's id in `target`, as attach_workspace_log stores it, so this removes
  // the source's tabs in each window, with and without history.
  if (remove_workspace_logs(*layout, [&](const WorkspaceTab& tab) { return tab.target == source_id; }))
    if (auto committed = commit_workspace(core, std::move(*layout)); !committed)
      return std::unexpected(std::move(committed.error()));
  return {};
}

}  // namespace workspaces

}  // namespace tarno::core::service
