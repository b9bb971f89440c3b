#pragma once
// The desktop's workspace: one revision-numbered layout, kept in the store
// (kind "workspace", id "layout") and cached for the run, changed only under
// the workspace lock by one edit at a time: load a private copy, change it,
// repair the windows touched, commit (revision + 1, store, cache, a
// `workspace` event). A failure anywhere commits nothing.
//
// Everything here blocks on the store; callers run it on a blocking pool.
// Lock order: the workspace lock, then the cache lock or the tab shell map
// lock, then the session registry and a session's own lock.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/protocol/workspace.hpp"

namespace tarno::protocol {
struct SessionInfo;
}

namespace tarno::core::service {
class Core;
}
namespace tarno::core::logs {
class Session;
struct Source;
}  // namespace tarno::core::logs

namespace tarno::core::service::workspaces {

using protocol::RpcError;
using protocol::workspace::WindowView;
using protocol::workspace::WorkspaceSnapshot;
using protocol::workspace::WorkspaceTab;
using protocol::workspace::WorkspaceWindow;

inline constexpr std::size_t kMaxWindows = 32;
inline constexpr std::size_t kMaxWindowId = 128;
inline constexpr std::size_t kMaxTabs = 128;
// Where a stored layout that no longer reads is set aside.
inline constexpr std::string_view kUnreadableId = "layout.unreadable";

class Workspace {
 public:
  // Serializes every read-modify-write of the layout.
  std::mutex lock;

  // Where a window's text lies in a layout's text: offset and length.
  using Span = std::pair<std::size_t, std::size_t>;

  // Under the workspace lock.
  std::optional<WorkspaceSnapshot> cached() const;
  // With the layout's text in key order and its windows' spans there, when
  // the commit wrote it; a later text then copies the windows left as they
  // were instead of writing them again.
  void cache(WorkspaceSnapshot snapshot, std::string text = {}, std::vector<Span> spans = {});
  // json::write_in_key_order(next), and the spans of its windows.
  std::string text_of(const WorkspaceSnapshot& next, std::vector<Span>& spans) const;

  // Tab id -> the plain shell it showed before a persistent session was
  // opened into it, while that shell stays registered. Memory only.
  std::optional<std::string> shell_of(std::string_view tab_id) const;
  void set_shell(std::string tab_id, std::string session_id);
  void forget_shell(std::string_view tab_id);

 private:
  mutable std::mutex cache_lock_;
  std::optional<WorkspaceSnapshot> cache_;
  std::string text_;  // of cache_, when spans_ has a span for each of its windows
  std::vector<Span> spans_;
  mutable std::mutex shells_lock_;
  std::map<std::string, std::string, std::less<>> shells_;
};

// How the layout is answered: as a value, or as a JSON string holding that
// value's compact text, for a caller that writes the answer out as it is.
enum class AnswerForm : std::uint8_t { value, text };

// ---- The edit frame; the caller holds core.workspace->lock ----

std::expected<WorkspaceSnapshot, RpcError> load_workspace(Core& core);
std::expected<json::Value, RpcError> commit_workspace(Core& core, WorkspaceSnapshot snapshot,
                                                      AnswerForm form = AnswerForm::value);

// ---- The two methods ----

std::expected<json::Value, RpcError> workspace_command(Core& core, const json::Value& params,
                                                       AnswerForm form = AnswerForm::value);
std::expected<json::Value, RpcError> workspace_snapshot(Core& core, AnswerForm form = AnswerForm::value);

// workspace_conflict "Window not found" unless the layout has the window.
std::expected<void, RpcError> check_window(Core& core, std::string_view window_id);

// ---- Pieces of the operations ----

std::expected<void, RpcError> validate_window_view(const WindowView& view);
std::expected<std::size_t, RpcError> window_index(const std::vector<WorkspaceWindow>& windows, std::string_view id);
// Prunes parked, empty, document-less windows but "main" and appends a new
// one; refuses a bad or taken id and a 33rd window.
std::expected<void, RpcError> create_window(WorkspaceSnapshot& snapshot, std::string id,
                                            std::optional<WindowView> view);
// A new tab, focused, in the pane of the focused tab; at most 128 in all.
std::expected<void, RpcError> insert_workspace_tab(std::vector<WorkspaceWindow>& windows, std::size_t window,
                                                   WorkspaceTab tab);
// "logs", "database" or "ssh".
std::string_view workspace_tab_page(const WorkspaceTab& tab);

// The three operations that arrange tabs across panes and windows.
std::expected<void, RpcError> select_tab(WorkspaceSnapshot& layout,
                                         const protocol::workspace::operation::SelectTab& op);
std::expected<void, RpcError> move_tab(WorkspaceSnapshot& layout, const protocol::workspace::operation::MoveTab& op);
std::expected<void, RpcError> merge_windows(WorkspaceSnapshot& layout,
                                            const protocol::workspace::operation::MergeWindows& op);

// ---- Tabs of live sessions ----

// The session ids the visible windows show, one per window at most.
std::expected<std::vector<std::string>, RpcError> active_workspace_sessions(Core& core);

RpcError window_not_found();

// ---- Log tabs ----
// A log tab has kind "log", the source id as its target and the session's
// id; it is live while its session is open. Each holds the workspace lock
// for the whole of its edit, the log catalog's calls included.

// The session of the first live log tab of `tabs` for the source and
// history flag; the caller holds the workspace lock.
std::shared_ptr<core::logs::Session> find_workspace_log(Core& core, const std::vector<WorkspaceTab>& tabs,
                                                        std::string_view source_id, bool history);
// Fails with "Window not found" when the window does not exist.
std::expected<std::shared_ptr<core::logs::Session>, RpcError> active_workspace_log(Core& core,
                                                                                   std::string_view window_id,
                                                                                   std::string_view source_id,
                                                                                   bool history);
// The window's live tab's session (false), or a new session with a new
// focused tab (true); a new session whose tab cannot be committed is closed.
std::expected<std::pair<std::shared_ptr<core::logs::Session>, bool>, RpcError> attach_workspace_log(
    Core& core, std::string_view window_id, const core::logs::Source& source, bool history);
// Removes the tabs showing the session (one commit), then closes it.
std::expected<void, RpcError> close_workspace_log(Core& core, std::string_view session_id);
// Deletes the source (closing its sessions), then its log tabs everywhere.
std::expected<void, RpcError> delete_workspace_log_source_checked(Core& core, std::string_view source_id,
                                                                  std::optional<core::logs::Source> expected);

}  // namespace tarno::core::service::workspaces
