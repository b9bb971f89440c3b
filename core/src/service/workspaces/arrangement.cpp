// select_tab, move_tab and merge_windows: tabs rearranged across panes and
// windows. None adds or removes a tab, so no tab limit applies.
#include <algorithm>
#include <set>

#include "tarno/core/service/workspaces.hpp"

namespace tarno::core::service::workspaces {

namespace op = protocol::workspace::operation;

namespace {

// Rearranges a WorkspaceSnapshot in place for a selection, a move or a merge. A window keeps its
// tabs apart from the ids that say which is active, split or in the right pane, so each operation
// changes both and then has repair_selection bring them into line. move_tab and merge_windows send
// the arriving tab to the focused pane unless a pane is named. move_tab can still refuse after it
// has taken the tab out, so callers work on a copy and drop it on an error, as workspace_command
// does.
bool has_tab(const WorkspaceWindow& window, std::string_view id) {
  return std::any_of(window.tabs.begin(), window.tabs.end(), [&](const WorkspaceTab& t) { return t.id == id; });
}

// A window without an active tab counts as focused on the left.
bool focus_right(const WorkspaceWindow& window) {
  return window.active_tab_id && window.is_right(*window.active_tab_id);
}

// Shows the page of a tab that arrives: logs and database tabs bring their
// page, a terminal leaves any page but those two alone.
void follow_page(WindowView& view, std::string_view page) {
  // With "ssh" arriving, a view on "logs" turns to "ssh", while one on "settings" stays there.
  if (page == "logs" || page == "database")
    view.page = std::string(page);
  else if (view.page == "logs" || view.page == "database")
    view.page = "ssh";
}

std::expected<std::size_t, RpcError> find_window(WorkspaceSnapshot& layout, std::string_view id) {
  return window_index(layout.windows, id);
}

}  // namespace

// The kind is tested first, so a log tab is a logs page whatever its target. Everything not named
// here, monitors included, belongs to "ssh".
std::string_view workspace_tab_page(const WorkspaceTab& tab) {
  if (tab.kind == "log") return "logs";
  if (tab.target.starts_with("database:") || tab.target.starts_with("redis:")) return "database";
  return "ssh";
}

std::expected<void, RpcError> select_tab(WorkspaceSnapshot& layout, const op::SelectTab& o) {
  auto index = find_window(layout, o.window_id);
  if (!index) return std::unexpected(std::move(index.error()));
  auto& window = layout.windows[*index];
  // The split tab must be another tab of the same window. Every check in this function comes
  // before the first assignment, so a refusal leaves the window as it was.
  if (!has_tab(window, o.tab_id) ||
      (o.split_tab_id && (*o.split_tab_id == o.tab_id || !has_tab(window, *o.split_tab_id))))
    return std::unexpected(RpcError::localized("invalid_input", "core.the.active.tab.or.split.does.7202ecd4"));
  // An explicit list wins over the split tab; with neither, the right pane becomes empty.
  std::vector<std::string> right;
  if (o.right_tab_ids)
    right = *o.right_tab_ids;
  else if (o.split_tab_id)
    right.push_back(*o.split_tab_id);
  // Catches an id given twice. It holds views into the strings of right, so right must not change
  // during the loop.
  std::set<std::string_view> seen;
  for (const auto& id : right)
    if (!seen.insert(id).second || !has_tab(window, id))
      return std::unexpected(RpcError::localized("invalid_input", "core.pane.tabs.do.not.belong.to.14bde10b"));
  window.right_tab_ids = std::move(right);
  window.active_tab_id = o.tab_id;
  window.split_tab_id = o.split_tab_id;
  window.repair_selection();
  window.view.document_id.reset();
  return {};
}

std::expected<void, RpcError> merge_windows(WorkspaceSnapshot& layout, const op::MergeWindows& o) {
  auto index = find_window(layout, o.target_window);
  if (!index) return std::unexpected(std::move(index.error()));
  const std::size_t t = *index;
  // Noted before the loop, which fills the target and would hide that it began empty.
  const bool had_tabs = !layout.windows[t].tabs.empty();
  for (std::size_t w = 0; w < layout.windows.size(); ++w) {
    if (w == t) continue;
    auto& target = layout.windows[t];
    auto& other = layout.windows[w];
    auto taken = std::move(other.tabs);
    // A moved-from vector has no guaranteed content, and the repair below needs an empty one.
    other.tabs.clear();
    if (focus_right(target)) {
      if (!target.right_tab_ids) target.right_tab_ids.emplace();
      // The ids are copied before the tabs are moved; the other way round they would be read from
      // moved-from tabs.
      for (const auto& tab : taken) target.right_tab_ids->push_back(tab.id);
    }
    for (auto& tab : taken) target.tabs.push_back(std::move(tab));
    // Emptied windows are parked, not erased, so the indices of this loop stay valid.
    // create_window clears such windows away later.
    other.parked = true;
    other.repair_selection();
  }
  auto& target = layout.windows[t];
  // A target that began empty has no selection to keep. On page "database", receiving a terminal
  // and then a Redis tab, it selects the Redis tab; on "files" nothing matches, so it takes the
  // first tab and keeps its page.
  if (!had_tabs && !target.tabs.empty()) {
    auto chosen = std::find_if(target.tabs.begin(), target.tabs.end(),
                               [&](const WorkspaceTab& tab) { return workspace_tab_page(tab) == target.view.page; });
    if (chosen == target.tabs.end()) chosen = target.tabs.begin();
    target.active_tab_id = chosen->id;
    follow_page(target.view, workspace_tab_page(*chosen));
  }
  target.parked = false;
  target.repair_selection();
  return {};
}

std::expected<void, RpcError> move_tab(WorkspaceSnapshot& layout, const op::MoveTab& o) {
  if (o.target_pane && *o.target_pane != "left" && *o.target_pane != "right")
    return std::unexpected(RpcError::localized("invalid_input", "core.invalid.destination.pane.070ba4ad"));
  auto source = find_window(layout, o.source_window);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!has_tab(layout.windows[*source], o.tab_id))
    return std::unexpected(RpcError::localized("workspace_conflict", "core.the.tab.left.the.source.window.6cd38d8c"));
  if (o.create_window) {
    if (auto created = create_window(layout, o.target_window, std::nullopt); !created) return created;
    // Creating may have pruned windows before the source.
    source = find_window(layout, o.source_window);
    if (!source) return std::unexpected(std::move(source.error()));
  }
  auto target = find_window(layout, o.target_window);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::size_t s = *source;
  const std::size_t t = *target;
  // Decided while the tab is still in place: in a move within one window it may be the active tab
  // that tells which pane has the focus.
  const bool to_right = o.target_pane ? *o.target_pane == "right" : focus_right(layout.windows[t]);

  auto& from = layout.windows[s].tabs;
  // Sure to be found: has_tab has confirmed it, and creating a window prunes only windows without
  // tabs.
  auto at = std::find_if(from.begin(), from.end(), [&](const WorkspaceTab& tab) { return tab.id == o.tab_id; });
  WorkspaceTab tab = std::move(*at);
  from.erase(at);

  auto& dest = layout.windows[t];
  if (s == t) {
    // Taken off the right list first, so a move to the right does not enter the id twice and a
    // move to the left really leaves that pane.
    if (dest.right_tab_ids) std::erase(*dest.right_tab_ids, o.tab_id);
  } else {
    const std::string_view page = workspace_tab_page(tab);
    const auto source_minimal = layout.windows[s].view.minimal_mode;
    follow_page(dest.view, page);
    if (o.create_window && o.tear_off) {
      if (page == "ssh") {
        // A torn-off remote terminal opens in minimal mode, a local or serial one does not. Log
        // and database tabs instead take over minimal mode when the source window has it set to
        // true.
        if (tab.target != "local" && !tab.target.starts_with("serial:")) dest.view.minimal_mode = true;
      } else if (source_minimal == true) {
        dest.view.minimal_mode = true;
      }
    }
  }
  if (to_right) {
    if (!dest.right_tab_ids) dest.right_tab_ids.emplace();
    dest.right_tab_ids->push_back(o.tab_id);
  }
  // The index counts without the moved tab. In a window of three tabs, moving one within it leaves
  // two: index 2 puts it last and 3 is refused.
  if (o.index > dest.tabs.size())
    return std::unexpected(RpcError::localized("invalid_input", "core.the.insertion.position.is.no.longer.49d2f266"));
  dest.tabs.insert(dest.tabs.begin() + static_cast<std::ptrdiff_t>(o.index), std::move(tab));
  dest.active_tab_id = o.tab_id;
  dest.parked = false;
  dest.view.document_id.reset();

  auto& origin = layout.windows[s];
  // Also deals with what the departed tab left in the source's selection, since only a move within
  // one window edits the right list directly.
  origin.repair_selection();
  if (s != t && origin.tabs.empty()) origin.parked = true;
  layout.windows[t].repair_selection();
  return {};
}

}  // namespace tarno::core::service::workspaces
