#pragma once
// The desktop's workspace layout: windows with their tabs in two panes, the
// selection and each window's view, kept by the daemon as one
// revision-numbered snapshot, and the operations by which a client asks for
// one change of it.
//
// The stored layout is compact JSON text in declared key order; answers carry
// the same form as a value. Snapshot, window and tab skip keys they do not
// declare; the view refuses them, so that a view written by a newer desktop
// is noticed rather than silently trimmed.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarno/json/record.hpp"

namespace tarno::protocol::workspace {

// The default of an optional member that the schema shows as null.
inline constexpr auto kNone = [] { return std::nullopt; };

struct FilePaneLocation {
  std::string target;
  std::string path;

  friend bool operator==(const FilePaneLocation&, const FilePaneLocation&) = default;
  friend constexpr auto json_record(json::tag<FilePaneLocation>) {
    using F = FilePaneLocation;
    return json::record<F>("FilePaneLocation", json::field("target", &F::target), json::field("path", &F::path))
        .ignore_unknown()
        .check_members_on_text();
  }
};

struct WindowView {
  std::optional<bool> minimal_mode;
  std::optional<FilePaneLocation> files_left;
  std::optional<FilePaneLocation> files_right;
  std::optional<std::string> frame;
  std::string page = "ssh";
  bool show_hosts = true;
  bool show_files = true;
  double host_width = 224.0;
  double file_width = 320.0;
  std::string file_target;
  std::string file_path;
  std::optional<std::map<std::string, std::string>> other_file_pins;
  bool pinned = false;
  bool follow = true;
  std::optional<std::string> document_id;

  friend bool operator==(const WindowView&, const WindowView&) = default;
  friend constexpr auto json_record(json::tag<WindowView>) {
    using V = WindowView;
    return json::record<V>("WindowView",
                           json::field("minimal_mode", &V::minimal_mode)
                               .or_default(kNone)
                               .describe("None preserves the standard layout for windows saved before minimal mode."),
                           json::field("files_left", &V::files_left).or_default(kNone),
                           json::field("files_right", &V::files_right).or_default(kNone),
                           json::field("frame", &V::frame).or_default(kNone),
                           json::field("page", &V::page).or_default(std::string_view("ssh")),
                           json::field("show_hosts", &V::show_hosts).or_default(true),
                           json::field("show_files", &V::show_files).or_default(true),
                           json::field("host_width", &V::host_width).or_default(224.0),
                           json::field("file_width", &V::file_width).or_default(320.0),
                           json::field("file_target", &V::file_target).or_default(),
                           json::field("file_path", &V::file_path).or_default(),
                           json::field("other_file_pins", &V::other_file_pins)
                               .omit_if_none()
                               .describe("Pinned sidebar directories for hosts other than file_target."),
                           json::field("pinned", &V::pinned).or_default(false),
                           json::field("follow", &V::follow).or_default(true),
                           json::field("document_id", &V::document_id).or_default(kNone))
        .optional_tail_in_arrays()
        .check_members_on_text();
  }
};

struct WorkspaceTab {
  std::string id;
  std::string session_id;
  std::string target;
  std::string title;
  std::optional<std::string> kind;
  std::optional<std::uint32_t> redis_database;
  std::optional<std::string> terminal_profile_id;
  std::optional<std::string> remote_session_key;

  friend bool operator==(const WorkspaceTab&, const WorkspaceTab&) = default;
  friend constexpr auto json_record(json::tag<WorkspaceTab>) {
    using T = WorkspaceTab;
    return json::record<T>("WorkspaceTab", json::field("id", &T::id), json::field("session_id", &T::session_id),
                           json::field("target", &T::target), json::field("title", &T::title),
                           json::field("kind", &T::kind).omit_if_none(),
                           json::field("redis_database", &T::redis_database).omit_if_none(),
                           json::field("terminal_profile_id", &T::terminal_profile_id).omit_if_none(),
                           json::field("remote_session_key", &T::remote_session_key).omit_if_none())
        .ignore_unknown()
        .optional_tail_in_arrays();
  }
};

struct WorkspaceWindow {
  std::string id;
  bool parked = false;
  std::vector<WorkspaceTab> tabs;
  std::optional<std::string> active_tab_id;
  std::optional<std::string> split_tab_id;
  // Absent in the older form, where the right pane holds only the split tab.
  std::optional<std::vector<std::string>> right_tab_ids;
  WindowView view;

  // A window that is not parked, without tabs, unsplit, with the default view.
  static WorkspaceWindow create(std::string id);

  // Whether the id lies in the right pane; the tab need not exist.
  bool is_right(std::string_view tab_id) const;
  // Makes the focus, the split and the right list agree with the tabs.
  void repair_selection();

  friend bool operator==(const WorkspaceWindow&, const WorkspaceWindow&) = default;
  friend constexpr auto json_record(json::tag<WorkspaceWindow>) {
    using W = WorkspaceWindow;
    return json::record<W>("WorkspaceWindow", json::field("id", &W::id), json::field("parked", &W::parked),
                           json::field("tabs", &W::tabs), json::field("active_tab_id", &W::active_tab_id),
                           json::field("split_tab_id", &W::split_tab_id),
                           json::field("right_tab_ids", &W::right_tab_ids), json::field("view", &W::view))
        .ignore_unknown();
  }
};

struct WorkspaceSnapshot {
  std::string instance_id;
  std::uint64_t revision = 0;
  std::vector<WorkspaceWindow> windows;

  friend bool operator==(const WorkspaceSnapshot&, const WorkspaceSnapshot&) = default;
  friend constexpr auto json_record(json::tag<WorkspaceSnapshot>) {
    using S = WorkspaceSnapshot;
    return json::record<S>("WorkspaceSnapshot", json::field("instance_id", &S::instance_id),
                           json::field("revision", &S::revision), json::field("windows", &S::windows))
        .ignore_unknown()
        .check_members_on_text();
  }
};

// The stored text of a layout, and back. The reader refuses a repeated key
// of any record in it (the view's free-form pins excepted) and any trailing
// text but whitespace.
std::string write_layout(const WorkspaceSnapshot& snapshot);
std::expected<WorkspaceSnapshot, std::string> read_layout(std::string_view text);

// ---- Operations ----

namespace operation {

struct OpenMonitor {
  std::string window_id;
  std::string target;
  friend constexpr auto json_record(json::tag<OpenMonitor>) {
    return json::record<OpenMonitor>("OpenMonitor", json::field("window_id", &OpenMonitor::window_id),
                                     json::field("target", &OpenMonitor::target));
  }
};

struct CreateWindow {
  std::string window_id;
  std::optional<WindowView> view;
  friend constexpr auto json_record(json::tag<CreateWindow>) {
    return json::record<CreateWindow>(
        "CreateWindow", json::field("window_id", &CreateWindow::window_id),
        json::field("view", &CreateWindow::view)
            .or_default(kNone)
            .describe("Initialize a window and its view in the same workspace revision."));
  }
};

struct ParkWindow {
  std::string window_id;
  friend constexpr auto json_record(json::tag<ParkWindow>) {
    return json::record<ParkWindow>("ParkWindow", json::field("window_id", &ParkWindow::window_id));
  }
};

struct ShowWindow {
  std::string window_id;
  friend constexpr auto json_record(json::tag<ShowWindow>) {
    return json::record<ShowWindow>("ShowWindow", json::field("window_id", &ShowWindow::window_id));
  }
};

struct MoveTab {
  std::string tab_id;
  std::string source_window;
  std::string target_window;
  std::uint64_t index = 0;
  bool create_window = false;
  bool tear_off = false;
  std::optional<std::string> target_pane;
  friend constexpr auto json_record(json::tag<MoveTab>) {
    using M = MoveTab;
    return json::record<M>(
        "MoveTab", json::field("tab_id", &M::tab_id), json::field("source_window", &M::source_window),
        json::field("target_window", &M::target_window), json::field("index", &M::index).as<json::usize>(),
        json::field("create_window", &M::create_window).or_default(false),
        json::field("tear_off", &M::tear_off)
            .or_default(false)
            .describe("A tab dragged outside the workspace windows."),
        json::field("target_pane", &M::target_pane).or_default(kNone));
  }
};

struct SelectTab {
  std::string window_id;
  std::string tab_id;
  std::optional<std::string> split_tab_id;
  std::optional<std::vector<std::string>> right_tab_ids;
  friend constexpr auto json_record(json::tag<SelectTab>) {
    using S = SelectTab;
    return json::record<S>("SelectTab", json::field("window_id", &S::window_id), json::field("tab_id", &S::tab_id),
                           json::field("split_tab_id", &S::split_tab_id).or_default(kNone),
                           json::field("right_tab_ids", &S::right_tab_ids).or_default(kNone));
  }
};

struct UpdateView {
  std::string window_id;
  WindowView view;
  friend constexpr auto json_record(json::tag<UpdateView>) {
    return json::record<UpdateView>("UpdateView", json::field("window_id", &UpdateView::window_id),
                                    json::field("view", &UpdateView::view));
  }
};

struct MergeWindows {
  std::string target_window;
  friend constexpr auto json_record(json::tag<MergeWindows>) {
    return json::record<MergeWindows>("MergeWindows", json::field("target_window", &MergeWindows::target_window));
  }
};

struct RemoveTab {
  std::string window_id;
  std::string tab_id;
  friend constexpr auto json_record(json::tag<RemoveTab>) {
    return json::record<RemoveTab>("RemoveTab", json::field("window_id", &RemoveTab::window_id),
                                   json::field("tab_id", &RemoveTab::tab_id));
  }
};

}  // namespace operation

// In the order of the tag values, which is the order of the schema's
// alternatives and of a refused tag's list.
using WorkspaceOperation = std::variant<operation::OpenMonitor, operation::CreateWindow, operation::ParkWindow,
                                        operation::ShowWindow, operation::MoveTab, operation::SelectTab,
                                        operation::UpdateView, operation::MergeWindows, operation::RemoveTab>;

// Object form with the tag under "kind", or an array of the tag and the
// fields in order. The error is the reader's text.
std::expected<WorkspaceOperation, std::string> read_operation(const json::Value& value);

// {"oneOf": [...]} over the nine alternatives; the views refer to the
// generator's "WindowView" definition.
json::Value operation_schema(json::SchemaGenerator& gen);
// The object form, as a client would send it.
json::Value operation_value(const WorkspaceOperation& operation);

}  // namespace tarno::protocol::workspace

namespace tarno::json {

// So that records holding an operation (an agent's workspace edit) read it
// and publish it as the definition "WorkspaceOperation".
template <>
struct Codec<protocol::workspace::WorkspaceOperation> {
  using type = protocol::workspace::WorkspaceOperation;
  static constexpr bool named = true;
  static std::string_view schema_name() { return "WorkspaceOperation"; }
  static bool read(const Value& v, type& out, std::string& error) {
    auto read = protocol::workspace::read_operation(v);
    if (!read) return detail::fail(error, std::move(read.error()));
    out = std::move(*read);
    return true;
  }
  static Value to_value(const type& v) { return protocol::workspace::operation_value(v); }
  static void write(std::string& out, const type& v) { write_to(out, to_value(v)); }
  static Value schema(SchemaGenerator& gen) { return detail::named_subschema<type>(gen); }
  static Value own_schema(SchemaGenerator& gen) { return protocol::workspace::operation_schema(gen); }
};

}  // namespace tarno::json
