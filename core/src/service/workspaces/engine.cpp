// workspace.command and workspace.snapshot: the lock, the cache, loading
// (the first layout, the adoption of an earlier run's layout), committing,
// and the window operations.
#include <algorithm>
#include <limits>

#include "../../rpc/dispatch.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/workspaces.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/json/json.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/host_profile.hpp"

namespace tarno::core::service::workspaces {

namespace op = protocol::workspace::operation;
using json::Value;

namespace {

// Every command is one read, change and write under Workspace::lock. workspace_command loads a
// copy of the layout, checks that the client saw this instance and revision, and applies one
// operation to the copy; commit_workspace then raises the revision, stores, caches and publishes,
// in that order. An operation that fails midway leaves no trace, because its copy is dropped.
// load_workspace and commit_workspace do not take the lock themselves: their callers hold it. The
// cache and the shell map have inner locks of their own, held only for a single access.
constexpr std::string_view kKind = "workspace";
constexpr std::string_view kLayoutId = "layout";

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// The first layout of an installation: "main", its view from the settings.
std::expected<WorkspaceSnapshot, RpcError> first_layout(Core& core) {
  auto settings = core.settings();
  if (!settings) return std::unexpected(failure(settings.error()));
  auto window = WorkspaceWindow::create("main");
  // A setting that is missing or not a boolean counts as true.
  auto flag = [&](const char* key) {
    auto it = settings->find(key);
    return it != settings->end() && it->is_boolean() ? it->get<bool>() : true;
  };
  auto width = [&](const char* key, double fallback) {
    auto it = settings->find(key);
    return it != settings->end() && it->is_number() ? it->get<double>() : fallback;
  };
  window.view.show_hosts = flag("show_hosts");
  window.view.show_files = flag("show_files");
  // Both fallbacks lie within the ranges validate_window_view accepts, 208 to 400 and 280 to 520,
  // so a client can send them back in a view update.
  window.view.host_width = width("host_width", 224.0);
  window.view.file_width = width("file_width", 320.0);
  window.view.follow = flag("follow_terminal");
  WorkspaceSnapshot layout;
  layout.instance_id = core.instance_id();
  layout.windows.push_back(std::move(window));
  return layout;
}

// Reads the stored layout. One that no longer reads is kept aside under
// its own id and the installation starts over from a first layout: left in
// place it would refuse every workspace method and every terminal opening
// for good, a newer desktop's layout after a downgrade included.
std::expected<std::optional<WorkspaceSnapshot>, RpcError> stored_layout(Core& core) {
  auto text = core.store().get_text(kKind, kLayoutId);
  if (!text) return std::unexpected(failure(text.error()));
  // No stored text is the normal case of a new installation; load_workspace then builds the first
  // layout.
  if (!*text) return std::nullopt;
  auto layout = protocol::workspace::read_layout(**text);
  if (layout) return std::move(*layout);
  // The old text is kept as a JSON string, not as parsed JSON, since it may not parse at all. Both
  // changes go in one apply call; if that fails, loading fails too, and no new layout is begun
  // over the old one.
  const storage::Store::Change aside[] = {storage::Store::Change::put(kKind, kUnreadableId, Value(std::move(**text))),
                                          storage::Store::Change::remove(kKind, kLayoutId)};
  if (auto moved = core.store().apply(aside); !moved) return std::unexpected(failure(moved.error()));
  return std::nullopt;
}

// Only the tabs that a new run can show again stay: Redis tabs reopen from
// their profile, and persistent sessions outlive the daemon on their host.
void adopt(WorkspaceWindow& window) {
  // For example, a plain terminal without a remote_session_key goes, the same terminal with a key
  // stays, and a Redis tab stays without one.
  std::erase_if(window.tabs,
                [](const WorkspaceTab& tab) { return !starts_with(tab.target, "redis:") && !tab.remote_session_key; });
  window.repair_selection();
  // Only "main" comes back open. The others wait parked, and those left without tabs or a document
  // are pruned by the next create_window.
  window.parked = window.id != "main";
}

// False when there is no session registry.
bool session_registered(Core& core, std::string_view id) { return core.sessions && core.sessions->find(id); }

// A window holds one monitor for each target this way: a second request selects the tab that is
// there. The host is looked up first, so a monitor cannot be opened for a host that is not stored.
std::expected<void, RpcError> open_monitor(Core& core, WorkspaceSnapshot& layout, const op::OpenMonitor& o) {
  auto host = core.store().get<protocol::HostProfile>("hosts", o.target);
  if (!host) return std::unexpected(failure(host.error()));
  if (!*host) return std::unexpected(RpcError::localized("operation_failed", "core.host.not.found.52f25cbe"));
  auto index = window_index(layout.windows, o.window_id);
  if (!index) return std::unexpected(std::move(index.error()));
  auto& window = layout.windows[*index];
  auto found = std::find_if(window.tabs.begin(), window.tabs.end(),
                            [&](const WorkspaceTab& t) { return t.kind == "monitor" && t.target == o.target; });
  if (found != window.tabs.end()) {
    window.active_tab_id = found->id;
    window.repair_selection();
  } else {
    // Filled by position, so the values must follow the order of WorkspaceTab's members.
    WorkspaceTab tab{platform::uuid_v4_string(),
                     platform::uuid_v4_string(),
                     o.target,
                     (*host)->name,
                     std::string("monitor"),
                     {},
                     {},
                     {}};
    // Selects the new tab itself, and fails when the layout has no room for another tab.
    if (auto inserted = insert_workspace_tab(layout.windows, *index, std::move(tab)); !inserted) return inserted;
  }
  auto& shown = layout.windows[*index];
  // Needed for the tab that was already there, which may sit in a parked window or behind another
  // page or a document.
  shown.view.page = "ssh";
  shown.view.document_id.reset();
  shown.parked = false;
  return {};
}

std::expected<void, RpcError> remove_tab(Core& core, WorkspaceSnapshot& layout, const op::RemoveTab& o) {
  auto index = window_index(layout.windows, o.window_id);
  if (!index) return std::unexpected(std::move(index.error()));
  auto& window = layout.windows[*index];
  auto found =
      std::find_if(window.tabs.begin(), window.tabs.end(), [&](const WorkspaceTab& t) { return t.id == o.tab_id; });
  // A missing tab is a conflict, not bad input: the client's picture of the window is out of date.
  if (found == window.tabs.end())
    return std::unexpected(RpcError::localized("workspace_conflict", "core.tab.not.found.df817008"));
  // Logs have their own register, so a log tab is looked up there and then, like every other tab,
  // among the terminal sessions. Removing the tab of a running session would leave the session
  // without a place in the layout.
  const bool live_log = found->kind == "log" && core.logs && core.logs->session(found->session_id).has_value();
  if (live_log || session_registered(core, found->session_id))
    return std::unexpected(
        RpcError::localized("invalid_input", "core.explicitly.close.the.terminal.session.first.dab8625b"));
  std::erase_if(window.tabs, [&](const WorkspaceTab& t) { return t.id == o.tab_id; });
  window.repair_selection();
  return {};
}

// Works on the caller's copy and stores nothing. On an error the layout may be partly changed and
// must be thrown away.
std::expected<void, RpcError> apply(Core& core, WorkspaceSnapshot& layout,
                                    const protocol::workspace::WorkspaceOperation& operation) {
  return std::visit(
      [&](const auto& o) -> std::expected<void, RpcError> {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, op::OpenMonitor>) {
          return open_monitor(core, layout, o);
        } else if constexpr (std::is_same_v<O, op::CreateWindow>) {
          return create_window(layout, o.window_id, o.view);
        } else if constexpr (std::is_same_v<O, op::ParkWindow> || std::is_same_v<O, op::ShowWindow>) {
          auto index = window_index(layout.windows, o.window_id);
          if (!index) return std::unexpected(std::move(index.error()));
          // One branch serves both operations: the type alone says whether the window becomes
          // parked or shown.
          layout.windows[*index].parked = std::is_same_v<O, op::ParkWindow>;
          return {};
        } else if constexpr (std::is_same_v<O, op::UpdateView>) {
          if (auto valid = validate_window_view(o.view); !valid) return valid;
          auto index = window_index(layout.windows, o.window_id);
          if (!index) return std::unexpected(std::move(index.error()));
          // The view is replaced whole, not merged, so the client must send every part it wants to
          // keep.
          layout.windows[*index].view = o.view;
          return {};
        } else if constexpr (std::is_same_v<O, op::SelectTab>) {
          return select_tab(layout, o);
        } else if constexpr (std::is_same_v<O, op::MoveTab>) {
          return move_tab(layout, o);
        } else if constexpr (std::is_same_v<O, op::MergeWindows>) {
          return merge_windows(layout, o);
        } else {
          // Takes whatever type is left, which is RemoveTab. A new operation needs its own branch
          // above.
          return remove_tab(core, layout, o);
        }
      },
      operation);
}

// The client's layout must be this run's and this revision; a fraction,
// a sign or a text never matches.
bool current(const Value& params, const WorkspaceSnapshot& layout) {
  if (!params.is_object()) return false;
  auto instance = params.find("instance_id");
  if (instance == params.end() || !instance->is_string() ||
      instance->get_ref<const std::string&>() != layout.instance_id)
    return false;
  auto revision = params.find("expected_revision");
  // True for signed and unsigned integers alike; 3.0 is a floating-point number and is refused.
  if (revision == params.end() || !revision->is_number_integer()) return false;
  // Unsigned values are compared as they are, because those above the signed 64-bit maximum would
  // not survive the path below.
  if (revision->is_number_unsigned()) return revision->get<std::uint64_t>() == layout.revision;
  const auto value = revision->get<std::int64_t>();
  // The sign is tested before the cast, which would turn -1 into the largest 64-bit revision.
  return value >= 0 && static_cast<std::uint64_t>(value) == layout.revision;
}

}  // namespace

RpcError window_not_found() { return RpcError::localized("workspace_conflict", "core.window.not.found.402e94fd"); }

// Returns a copy made under the lock, so the caller can change it without touching the cache.
std::optional<WorkspaceSnapshot> Workspace::cached() const {
  std::lock_guard guard(cache_lock_);
  return cache_;
}

// The three parts are replaced together because the spans are positions in exactly this text. A
// caller without a text passes the snapshot alone.
void Workspace::cache(WorkspaceSnapshot snapshot, std::string text, std::vector<Span> spans) {
  std::lock_guard guard(cache_lock_);
  cache_ = std::move(snapshot);
  text_ = std::move(text);
  spans_ = std::move(spans);
  // One span for each window or none: a partial list would make text_of copy the wrong bytes.
  if (spans_.size() != cache_->windows.size()) spans_.clear();
}

// Writes the next layout by copying the bytes of unchanged windows from the cached text, and gives
// back in spans where each window lies in the new text. The result is meant to be cached with
// those spans, as commit_workspace does.
std::string Workspace::text_of(const WorkspaceSnapshot& next, std::vector<Span>& spans) const {
  std::lock_guard guard(cache_lock_);
  // Nothing can be copied after a load or a commit in value form, which cache no text; every
  // window is then written out.
  const bool kept = cache_ && !spans_.empty() && spans_.size() == cache_->windows.size();
  std::string out;
  out.reserve(kept ? text_.size() + 64 : 4096);
  // The snapshot's members are instance_id, revision and windows: already
  // in key order.
  out += "{\"instance_id\":";
  json::write_to(out, next.instance_id);
  out += ",\"revision\":";
  json::write_to(out, next.revision);
  out += ",\"windows\":[";
  spans.clear();
  spans.reserve(next.windows.size());
  for (std::size_t i = 0; i < next.windows.size(); ++i) {
    if (i > 0) out += ',';
    // With instance "a" and revision 7 the text before the first window is 43 bytes long, so a
    // window of 100 bytes gets the span (43, 100) and the next one starts at 144, after the comma.
    // Going from revision 9 to 10 shifts every offset by one, which is why copied windows get new
    // spans too.
    const std::size_t at = out.size();
    // Windows are compared by position. If one is removed from the middle, those behind it no
    // longer match and are written afresh, which costs time but gives the same text.
    if (kept && i < cache_->windows.size() && cache_->windows[i] == next.windows[i])
      out.append(text_, spans_[i].first, spans_[i].second);
    else
      json::write_in_key_order(out, next.windows[i]);
    spans.emplace_back(at, out.size() - at);
  }
  out += "]}";
  return out;
}

// Returns a copy, since the entry may be replaced as soon as the lock is gone.
std::optional<std::string> Workspace::shell_of(std::string_view tab_id) const {
  std::lock_guard guard(shells_lock_);
  auto it = shells_.find(tab_id);
  if (it == shells_.end()) return std::nullopt;
  return it->second;
}

// A tab has one shell: a new session id replaces the old one.
void Workspace::set_shell(std::string tab_id, std::string session_id) {
  std::lock_guard guard(shells_lock_);
  shells_.insert_or_assign(std::move(tab_id), std::move(session_id));
}

void Workspace::forget_shell(std::string_view tab_id) {
  std::lock_guard guard(shells_lock_);
  // Forgetting a tab that has no entry does nothing.
  if (auto it = shells_.find(tab_id); it != shells_.end()) shells_.erase(it);
}

// Looks in the cache, then in the store, and last builds a first layout. The result is a copy, and
// changes to it count only once committed. A first or adopted layout is cached but not written
// here; the store gets it with the next commit.
std::expected<WorkspaceSnapshot, RpcError> load_workspace(Core& core) {
  if (auto cached = core.workspace->cached()) return std::move(*cached);
  auto stored = stored_layout(core);
  if (!stored) return std::unexpected(std::move(stored.error()));
  WorkspaceSnapshot layout;
  if (*stored) {
    layout = std::move(**stored);
  } else {
    auto first = first_layout(core);
    if (!first) return std::unexpected(std::move(first.error()));
    layout = std::move(*first);
  }
  // Must come before the instance id is overwritten below, which is what marks a layout as an
  // earlier run's. A first layout already carries this run's id and is left alone.
  if (layout.instance_id != core.instance_id())
    for (auto& window : layout.windows) adopt(window);
  layout.instance_id = core.instance_id();
  for (auto& window : layout.windows) window.repair_selection();
  // Cached after the adoption, so later calls in this run skip it and keep the tabs opened since.
  core.workspace->cache(layout);
  return layout;
}

namespace {

// In text form the answer is a JSON string that holds the serialized layout; otherwise it is the
// layout as an object.
Value answer_of(const WorkspaceSnapshot& layout, AnswerForm form) {
  if (form == AnswerForm::text) return Value(json::write_in_key_order(layout));
  return json::to_value(layout);
}

}  // namespace

std::expected<Value, RpcError> commit_workspace(Core& core, WorkspaceSnapshot snapshot, AnswerForm form) {
  // Wrapping round to 0 would let revisions from long ago match again, so the last number ends all
  // changes.
  if (snapshot.revision == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(RpcError::localized("resource_limit", "core.workspace.version.limit.reached.6c4f051a"));
  // Raised before anything is written, so store, cache and answer carry the same number. After a
  // step from 7 to 8, a client that still sends 7 is turned away by current.
  ++snapshot.revision;
  if (form == AnswerForm::text) {
    // A text answer is stored as it is: the reader takes members in any
    // order, and only the windows that changed are written out.
    std::vector<Workspace::Span> spans;
    std::string text = core.workspace->text_of(snapshot, spans);
    // The store comes first. If it fails, the cache still holds the old layout and no event goes
    // out, so the client can try again with the same revision.
    if (auto put = core.store().put_text(kKind, kLayoutId, text); !put) return std::unexpected(failure(put.error()));
    // Copies the text, which the next line moves into the cache.
    Value answer(text);
    core.workspace->cache(std::move(snapshot), std::move(text), std::move(spans));
    core.events().publish_resource(events::ResourceKind::workspace);
    return answer;
  }
  // Built before the snapshot is moved into the cache.
  auto answer = answer_of(snapshot, form);
  if (auto put = core.store().put_text(kKind, kLayoutId, protocol::workspace::write_layout(snapshot)); !put)
    return std::unexpected(failure(put.error()));
  // Cached without text or spans, so the next commit in text form writes every window.
  core.workspace->cache(std::move(snapshot));
  core.events().publish_resource(events::ResourceKind::workspace);
  return answer;
}

std::expected<Value, RpcError> workspace_command(Core& core, const Value& params, AnswerForm form) {
  const Value* given = nullptr;
  // A missing operation is read as null, so it takes the same path as a malformed one and gets its
  // message from read_operation.
  if (params.is_object())
    if (auto it = params.find("operation"); it != params.end()) given = &*it;
  auto operation = protocol::workspace::read_operation(given ? *given : Value());
  if (!operation) return std::unexpected(RpcError("invalid_input", std::move(operation.error())));
  // Held until the commit returns. Otherwise two commands with the same revision could both pass
  // the check, and the later one would overwrite the earlier. Parsing is done before, so malformed
  // input never takes the lock.
  std::lock_guard guard(core.workspace->lock);
  auto layout = load_workspace(core);
  if (!layout) return std::unexpected(std::move(layout.error()));
  // Checked before applying, because the operation's indices and ids refer to the layout the
  // client last saw.
  if (!current(params, *layout))
    return std::unexpected(
        RpcError::localized("workspace_conflict", "core.the.workspace.changed.synchronize.it.before.5d2a5052"));
  if (auto applied = apply(core, *layout, *operation); !applied) return std::unexpected(std::move(applied.error()));
  return commit_workspace(core, std::move(*layout), form);
}

// Takes the lock although it only answers: it may be the first call of the run and so do the
// loading, adoption included.
std::expected<Value, RpcError> workspace_snapshot(Core& core, AnswerForm form) {
  std::lock_guard guard(core.workspace->lock);
  auto layout = load_workspace(core);
  if (!layout) return std::unexpected(std::move(layout.error()));
  return answer_of(*layout, form);
}

// Tells only that the window exists at this moment. The lock is released on return, so a caller
// that goes on to change the window must look it up again.
std::expected<void, RpcError> check_window(Core& core, std::string_view window_id) {
  std::lock_guard guard(core.workspace->lock);
  auto layout = load_workspace(core);
  if (!layout) return std::unexpected(std::move(layout.error()));
  if (auto index = window_index(layout->windows, window_id); !index) return std::unexpected(std::move(index.error()));
  return {};
}

// ---- Pieces ----

std::expected<void, RpcError> validate_window_view(const WindowView& view) {
  static constexpr std::string_view kPages[] = {"ssh",      "logs",     "files",    "devices",     "account",
                                                "database", "forwards", "settings", "operationLog"};
  // The panes and pins refuse serial targets, which have no files to show. The view's own
  // file_target is checked for length alone.
  auto pane_target = [](std::string_view target) { return target.size() <= 1024 && !target.starts_with("serial:"); };
  auto pane = [&](const std::optional<protocol::workspace::FilePaneLocation>& p) {
    return !p || (p->path.size() <= 8192 && pane_target(p->target));
  };
  // The bounds are inclusive: a host width of 208 or 400 passes. A width that is not a number
  // fails every comparison and is refused. Lengths are counted in bytes.
  bool ok = std::find(std::begin(kPages), std::end(kPages), view.page) != std::end(kPages) &&
            view.host_width >= 208.0 && view.host_width <= 400.0 && view.file_width >= 280.0 &&
            view.file_width <= 520.0 && (!view.frame || view.frame->size() <= 128) && pane(view.files_left) &&
            pane(view.files_right) && view.file_path.size() <= 8192 && view.file_target.size() <= 1024 &&
            (!view.document_id || view.document_id->size() <= 128);
  // Pins may be absent, but each one present needs a target and a path that are not empty.
  if (ok && view.other_file_pins)
    for (const auto& [target, path] : *view.other_file_pins)
      ok = ok && !target.empty() && pane_target(target) && !path.empty() && path.size() <= 8192;
  if (!ok) return std::unexpected(RpcError::localized("invalid_input", "core.invalid.window.state.68df0376"));
  return {};
}

// The index holds until a window is added or erased; after create_window it has to be looked up
// again.
std::expected<std::size_t, RpcError> window_index(const std::vector<WorkspaceWindow>& windows, std::string_view id) {
  for (std::size_t i = 0; i < windows.size(); ++i)
    if (windows[i].id == id) return i;
  return std::unexpected(window_not_found());
}

std::expected<void, RpcError> create_window(WorkspaceSnapshot& snapshot, std::string id,
                                            std::optional<WindowView> view) {
  if (view)
    if (auto valid = validate_window_view(*view); !valid) return valid;
  // Checked before pruning, so the id of a parked, empty window is still refused even though that
  // window would go.
  const bool taken = std::any_of(snapshot.windows.begin(), snapshot.windows.end(),
                                 [&](const WorkspaceWindow& w) { return w.id == id; });
  if (id.empty() || id.size() > kMaxWindowId || taken)
    return std::unexpected(
        RpcError::localized("invalid_input", "core.invalid.or.duplicate.window.identifier.161b2df5"));
  // Makes room before the limit is tested: a full layout with one parked, empty window can still
  // take a new one. "main" is spared, and so is a window that shows a document. Erasing shifts the
  // windows behind, which makes indices held by the caller stale.
  std::erase_if(snapshot.windows, [](const WorkspaceWindow& w) {
    return w.parked && w.id != "main" && w.tabs.empty() && !w.view.document_id;
  });
  if (snapshot.windows.size() >= kMaxWindows)
    return std::unexpected(RpcError::localized("resource_limit", "core.up.to.32.windows.can.be.52c2a974"));
  auto window = WorkspaceWindow::create(std::move(id));
  if (view) window.view = std::move(*view);
  snapshot.windows.push_back(std::move(window));
  return {};
}

// The index must be valid; it is not checked here. The limit counts the tabs of all windows
// together, not those of the one that receives the tab.
std::expected<void, RpcError> insert_workspace_tab(std::vector<WorkspaceWindow>& windows, std::size_t index,
                                                   WorkspaceTab tab) {
  std::size_t tabs = 0;
  for (const auto& w : windows) tabs += w.tabs.size();
  if (tabs >= kMaxTabs)
    return std::unexpected(RpcError::localized("resource_limit", "core.up.to.128.terminal.tabs.can.0235dddb"));
  auto& window = windows[index];
  // The new tab joins the pane that has the focus. This reads the old active tab, so it must come
  // before active_tab_id is set below.
  if (window.active_tab_id && window.is_right(*window.active_tab_id)) {
    if (!window.right_tab_ids) window.right_tab_ids.emplace();
    window.right_tab_ids->push_back(tab.id);
  }
  window.active_tab_id = tab.id;
  window.view.document_id.reset();
  window.parked = false;
  // Last use of tab, after its id has been copied twice. The repair follows because until now the
  // selection names a tab the window does not yet hold.
  window.tabs.push_back(std::move(tab));
  window.repair_selection();
  return {};
}

namespace {

using dispatch::Access;
using dispatch::Method;
using dispatch::Runs;
using dispatch::sync_method;

// The caller's wish for text decides the form. For a command it also decides whether the commit
// can reuse the cached text.
AnswerForm form_of(const dispatch::Call& call) { return call.answer_text ? AnswerForm::text : AnswerForm::value; }

dispatch::Result command_method(const dispatch::Call& call, const Value& params) {
  return workspace_command(*call.core, params, form_of(call));
}

dispatch::Result snapshot_method(const dispatch::Call& call, const Value&) {
  return workspace_snapshot(*call.core, form_of(call));
}

// The commands block on the store under a plain lock, on the database pool.
// Their answer is the whole layout, which the control socket takes as text.
constexpr Method kMethods[] = {
    sync_method<command_method>("workspace.command", Access::admin, Runs::database).answers_with_text(),
    sync_method<snapshot_method>("workspace.snapshot", Access::admin, Runs::database).answers_with_text(),
};

}  // namespace

}  // namespace tarno::core::service::workspaces

namespace tarno::core::service::dispatch {
std::span<const Method> workspace_methods() { return workspaces::kMethods; }
}  // namespace tarno::core::service::dispatch
