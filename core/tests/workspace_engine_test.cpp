// The workspace command engine through Core::call, and its window, view,
// insertion and arrangement rules on layouts built by hand.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "raw_sqlite.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/protocol/session_info.hpp"
#include "tarno/core/service/workspaces.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"

namespace tarno::core::service::workspaces {
namespace {

using Json = nlohmann::json;
namespace op = protocol::workspace::operation;

// Derives the other texts from the id: tab "A" gets session "s-A" and its own id again in the
// fourth field. Ids that are unique in a test therefore give unique sessions too.
WorkspaceTab tab(std::string id, std::string target = "host-1", std::optional<std::string> kind = {}) {
  return WorkspaceTab{id, "s-" + id, std::move(target), id, std::move(kind), {}, {}, {}};
}

// Makes the first tab active, or none when the list is empty, so the active tab starts out as one
// the window holds. Tests that need another state change the fields afterwards.
WorkspaceWindow window(std::string id, std::vector<WorkspaceTab> tabs = {}) {
  auto w = WorkspaceWindow::create(std::move(id));
  w.tabs = std::move(tabs);
  if (!w.tabs.empty()) w.active_tab_id = w.tabs.front().id;
  return w;
}

// Folds code and message into one string, so a single comparison checks both and a failed one
// prints the whole refusal.
std::string code(const std::expected<void, RpcError>& r) { return r ? "ok" : r.error().code + ":" + r.error().message; }

TEST(WindowViewValidation, BoundsAndForms) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one edits a
    // default view, which the first row shows to be valid, so a refusal comes from that edit
    // alone.
    void (*edit)(WindowView&);
    bool valid;
  };
  const Case cases[] = {
      {"default", [](WindowView&) {}, true},
      {"operationLog", [](WindowView& v) { v.page = "operationLog"; }, true},
      {"page case", [](WindowView& v) { v.page = "SSH"; }, false},
      {"empty page", [](WindowView& v) { v.page = ""; }, false},
      {"host 208", [](WindowView& v) { v.host_width = 208; }, true},
      {"host 400", [](WindowView& v) { v.host_width = 400; }, true},
      {"host 207.9", [](WindowView& v) { v.host_width = 207.9; }, false},
      {"host 400.5", [](WindowView& v) { v.host_width = 400.5; }, false},
      {"file 280", [](WindowView& v) { v.file_width = 280; }, true},
      {"file 520", [](WindowView& v) { v.file_width = 520; }, true},
      {"file 279", [](WindowView& v) { v.file_width = 279; }, false},
      {"file 521", [](WindowView& v) { v.file_width = 521; }, false},
      {"frame 128", [](WindowView& v) { v.frame = std::string(128, 'f'); }, true},
      {"frame 129", [](WindowView& v) { v.frame = std::string(129, 'f'); }, false},
      {"frame 43 x 3 bytes",
       [](WindowView& v) {
         // Assigned first because frame is optional and the loop appends through `*v.frame`. 43
         // characters of 3 bytes are 129 bytes, one past the limit of 128, so the limit counts
         // bytes, not characters.
         v.frame = "";
         for (int i = 0; i < 43; ++i) *v.frame += "\xe2\x82\xac";
       },
       false},
      {"serial pane",
       [](WindowView& v) {
         // File panes refuse targets that start with "serial:". The rows below mark the edges of
         // that rule: the bare word "serial" and the capitalised "Serial:x" pass, and file_target
         // may hold "serial:x" although a pane may not.
         v.files_left = {{"serial:x", "/"}};
       },
       false},
      {"serial right pane",
       [](WindowView& v) {
         v.files_right = {{"serial:x", "/"}};
       },
       false},
      {"serial word",
       [](WindowView& v) {
         v.files_left = {{"serial", "/"}};
       },
       true},
      {"Serial case",
       [](WindowView& v) {
         v.files_left = {{"Serial:x", "/"}};
       },
       true},
      {"empty pane",
       [](WindowView& v) {
         // Empty texts are allowed in a pane, in contrast to pins, where an empty key or value is
         // refused.
         v.files_left = {{"", ""}};
       },
       true},
      {"serial sidebar", [](WindowView& v) { v.file_target = "serial:x"; }, true},
      {"pins empty", [](WindowView& v) { v.other_file_pins.emplace(); }, true},
      {"pin empty key",
       [](WindowView& v) {
         // The outer braces build the optional, the next the map and the innermost the one pair of
         // key and value.
         v.other_file_pins = {{{"", "/"}}};
       },
       false},
      {"pin empty value",
       [](WindowView& v) {
         v.other_file_pins = {{{"h", ""}}};
       },
       false},
      {"pin serial",
       [](WindowView& v) {
         v.other_file_pins = {{{"serial:a", "/"}}};
       },
       false},
      {"pin key 1025",
       [](WindowView& v) {
         v.other_file_pins = {{{std::string(1025, 'k'), "/"}}};
       },
       false},
      {"pin value 8193",
       [](WindowView& v) {
         v.other_file_pins = {{{"h", std::string(8193, 'p')}}};
       },
       false},
      {"pin at limits",
       [](WindowView& v) {
         // The largest accepted pin: 1024 bytes of key and 8192 of value. The two rows before it
         // go one byte over on one side each.
         v.other_file_pins = {{{std::string(1024, 'k'), std::string(8192, 'p')}}};
       },
       true},
      {"document 129", [](WindowView& v) { v.document_id = std::string(129, 'd'); }, false},
      {"document 128", [](WindowView& v) { v.document_id = std::string(128, 'd'); }, true},
  };
  for (const auto& c : cases) {
    // A new view for each row, so no edit carries over into the next.
    WindowView view;
    c.edit(view);
    auto r = validate_window_view(view);
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message, "Invalid window state");
    }
  }
}

TEST(CreateWindow, IdsLimitsAndPruning) {
  WorkspaceSnapshot s;
  s.windows.push_back(window("main"));
  EXPECT_EQ(code(create_window(s, "", std::nullopt)), "invalid_input:Invalid or duplicate window identifier");
  EXPECT_EQ(code(create_window(s, std::string(129, 'w'), std::nullopt)),
            "invalid_input:Invalid or duplicate window identifier");
  EXPECT_EQ(code(create_window(s, "main", std::nullopt)), "invalid_input:Invalid or duplicate window identifier");
  // 128 bytes is the longest identifier accepted. This call adds the window to `s`, which the last
  // check of the test uses again.
  EXPECT_EQ(code(create_window(s, std::string(128, 'w'), std::nullopt)), "ok");

  // Builds a layout at the limit: "main" and w1 to w31 make 32 windows. The first `prunable` of
  // the numbered ones are emptied and parked, which makes them candidates for removal; the others
  // keep a tab.
  auto full = [](int prunable) {
    WorkspaceSnapshot f;
    f.windows.push_back(window("main"));
    for (int i = 1; i < 32; ++i) {
      auto w = window("w" + std::to_string(i), {tab("t" + std::to_string(i))});
      if (i <= prunable) {
        w.tabs.clear();
        w.active_tab_id.reset();
        w.parked = true;
      }
      f.windows.push_back(std::move(w));
    }
    return f;
  };
  auto none = full(0);
  EXPECT_EQ(code(create_window(none, "new", std::nullopt)), "resource_limit:Up to 32 windows can be kept");
  // w1 is dropped and "new" is appended, so the count goes 32, 31, 32.
  auto one = full(1);
  EXPECT_EQ(code(create_window(one, "new", std::nullopt)), "ok");
  EXPECT_EQ(one.windows.size(), 32u);
  EXPECT_EQ(one.windows.back().id, "new");
  auto two = full(2);
  EXPECT_EQ(code(create_window(two, "new", std::nullopt)), "ok");
  // Both candidates go although one free place would have been enough: 32 - 2 + 1 = 31.
  EXPECT_EQ(two.windows.size(), 31u);
  // w1 could be pruned, but its identifier still counts as taken. The duplicate check therefore
  // looks at the layout as it was before pruning.
  auto doomed = full(1);
  EXPECT_EQ(code(create_window(doomed, "w1", std::nullopt)), "invalid_input:Invalid or duplicate window identifier");
  auto documented = full(1);
  // An open document keeps an empty, parked window from being pruned, so no place becomes free and
  // the limit applies.
  documented.windows[1].view.document_id = "doc";
  EXPECT_EQ(code(create_window(documented, "new", std::nullopt)), "resource_limit:Up to 32 windows can be kept");
  // The identifier "other" is new and `s` has room, so the refusal comes from the view alone.
  WindowView bad;
  bad.page = "nope";
  EXPECT_EQ(code(create_window(s, "other", bad)), "invalid_input:Invalid window state");
}

TEST(InsertTab, LimitPaneAndUnpark) {
  // 127 tabs are dealt out in turn, 64 to "main" and 63 to "w2", and two of every three are logs.
  // The limit of 128 therefore has to be counted over all windows and over tabs of either kind.
  std::vector<WorkspaceWindow> windows{window("main"), window("w2")};
  for (int i = 0; i < 127; ++i)
    windows[i % 2].tabs.push_back(
        tab("t" + std::to_string(i), "x", i % 3 ? std::optional<std::string>("log") : std::nullopt));
  windows[1].parked = true;
  windows[1].view.document_id = "doc";
  // This is tab 128, the last one that fits. Inserting it also brings the window back: it is
  // unparked, shows the new tab and lets go of its document.
  EXPECT_EQ(code(insert_workspace_tab(windows, 1, tab("n127"))), "ok");
  EXPECT_FALSE(windows[1].parked);
  EXPECT_EQ(windows[1].active_tab_id, "n127");
  EXPECT_FALSE(windows[1].view.document_id);
  EXPECT_EQ(code(insert_workspace_tab(windows, 0, tab("n128"))), "resource_limit:Up to 128 terminal tabs can be kept");

  struct Case {
    std::optional<std::vector<std::string>> right;
    std::optional<std::string> active;
    std::optional<std::vector<std::string>> want;
  };
  // The new tab joins the right pane only if the active tab is there. With B on the right and
  // active, N gives {"B", "N"}; with A active, or no active tab, the right pane stays {"B"}. N
  // becomes the active tab in each case.
  const Case panes[] = {
      {std::vector<std::string>{"B"}, "B", std::vector<std::string>{"B", "N"}},
      {std::vector<std::string>{"B"}, "A", std::vector<std::string>{"B"}},
      {std::vector<std::string>{"B"}, std::nullopt, std::vector<std::string>{"B"}},
  };
  for (const auto& c : panes) {
    std::vector<WorkspaceWindow> ws{window("main", {tab("A"), tab("B")})};
    ws[0].right_tab_ids = c.right;
    ws[0].split_tab_id = "B";
    ws[0].active_tab_id = c.active;
    ASSERT_EQ(code(insert_workspace_tab(ws, 0, tab("N"))), "ok");
    EXPECT_EQ(ws[0].right_tab_ids, c.want);
    EXPECT_EQ(ws[0].active_tab_id, "N");
  }
}

TEST(Arrangement, SelectTab) {
  WorkspaceSnapshot s;
  s.windows.push_back(window("main", {tab("A"), tab("B"), tab("C")}));
  s.windows[0].parked = true;
  s.windows[0].view.document_id = "doc";
  // The operation's fields are window, tab, split tab and the list for the right pane. The split
  // may not be the active tab itself, each named tab has to be in the window, and the pane list
  // may not repeat one.
  const std::pair<op::SelectTab, std::string> refusals[] = {
      {{"main", "A", "A", {}}, "invalid_input:The active tab or split does not belong to the window"},
      {{"main", "X", {}, {}}, "invalid_input:The active tab or split does not belong to the window"},
      {{"main", "A", "X", {}}, "invalid_input:The active tab or split does not belong to the window"},
      {{"main", "A", {}, std::vector<std::string>{"B", "B"}},
       "invalid_input:Pane tabs do not belong to the window or are duplicated"},
      {{"main", "A", {}, std::vector<std::string>{"X"}},
       "invalid_input:Pane tabs do not belong to the window or are duplicated"},
      {{"gone", "A", {}, {}}, "workspace_conflict:Window not found"},
  };
  for (const auto& [o, want] : refusals) EXPECT_EQ(code(select_tab(s, o)), want);
  // Without a pane list the split tab alone makes up the right pane, so split B gives {"B"}.
  ASSERT_EQ(code(select_tab(s, {"main", "A", "B", {}})), "ok");
  EXPECT_EQ(s.windows[0].right_tab_ids, std::vector<std::string>{"B"});
  EXPECT_EQ(s.windows[0].split_tab_id, "B");
  // Selecting a tab closes the window's document but doesn't unpark the window, unlike inserting
  // or moving a tab into it.
  EXPECT_TRUE(s.windows[0].parked);
  EXPECT_FALSE(s.windows[0].view.document_id);
  // A pane list that is given wins over the split tab, even when it is empty: B is named as the
  // split, yet the right pane ends up empty and the split is cleared. An absent list and an empty
  // one therefore mean different things.
  ASSERT_EQ(code(select_tab(s, {"main", "A", "B", std::vector<std::string>{}})), "ok");
  EXPECT_EQ(s.windows[0].right_tab_ids, std::vector<std::string>{});
  EXPECT_FALSE(s.windows[0].split_tab_id);
}

TEST(Arrangement, MergeWindows) {
  struct Case {
    const char* first_target;
    const char* want_page;
  };
  // The target window shows "files" before the merge. It keeps that page when the tab that becomes
  // active has an ordinary host, and changes to "database" when that tab has a database target.
  const Case cases[] = {{"host-1", "files"}, {"database:p", "database"}};
  for (const auto& c : cases) {
    WorkspaceSnapshot s;
    // "w2" has no tabs, so its active tab after the merge has to come from "main". The emptied
    // source is parked, not removed.
    s.windows = {window("main", {tab("A", c.first_target), tab("B")}), window("w2")};
    s.windows[1].view.page = "files";
    ASSERT_EQ(code(merge_windows(s, {"w2"})), "ok");
    EXPECT_EQ(s.windows[1].view.page, c.want_page) << c.first_target;
    EXPECT_EQ(s.windows[1].active_tab_id, "A");
    EXPECT_TRUE(s.windows[0].parked);
    EXPECT_TRUE(s.windows[0].tabs.empty());
    EXPECT_FALSE(s.windows[1].parked);
  }
  // The reverse case: the target has an active tab of its own, and it is in the right pane. The
  // incoming C follows it there, giving {"B", "C"}, and B stays active.
  WorkspaceSnapshot right;
  right.windows = {window("main", {tab("A"), tab("B")}), window("w2", {tab("C")})};
  right.windows[0].right_tab_ids = std::vector<std::string>{"B"};
  right.windows[0].active_tab_id = "B";
  ASSERT_EQ(code(merge_windows(right, {"main"})), "ok");
  EXPECT_EQ(right.windows[0].right_tab_ids, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(right.windows[0].active_tab_id, "B");
  EXPECT_TRUE(right.windows[1].parked);
  // Merging the only window into itself moves nothing but still succeeds and unparks it.
  WorkspaceSnapshot single;
  single.windows = {window("main")};
  single.windows[0].parked = true;
  ASSERT_EQ(code(merge_windows(single, {"main"})), "ok");
  EXPECT_FALSE(single.windows[0].parked);
}

TEST(Arrangement, MoveTab) {
  auto three = [] {
    WorkspaceSnapshot s;
    s.windows = {window("main", {tab("A"), tab("B"), tab("C")})};
    return s;
  };
  auto s = three();
  // The fields are tab, source, target, index, create, tear off and pane. The index counts the
  // tabs left once the moved one is taken out: without A there are two, so 2 puts A at the end and
  // 3 is out of range.
  ASSERT_EQ(code(move_tab(s, {"A", "main", "main", 2, false, false, {}})), "ok");
  EXPECT_EQ(s.windows[0].tabs.back().id, "A");
  s = three();
  EXPECT_EQ(code(move_tab(s, {"A", "main", "main", 3, false, false, {}})),
            "invalid_input:The insertion position is no longer valid");
  s = three();
  // The source window "gone" doesn't exist either, yet the pane is what gets reported, so the pane
  // name is checked first. The name is case-sensitive: "Left" is not "left".
  EXPECT_EQ(code(move_tab(s, {"A", "gone", "main", 0, false, false, "Left"})),
            "invalid_input:Invalid destination pane");
  EXPECT_EQ(code(move_tab(s, {"X", "main", "main", 0, false, false, {}})),
            "workspace_conflict:The tab left the source window");
  // With create set, the target has to be a new identifier, so naming the existing "main" is
  // refused just as in create_window.
  EXPECT_EQ(code(move_tab(s, {"A", "main", "main", 0, true, false, {}})),
            "invalid_input:Invalid or duplicate window identifier");

  // The focused tab of the right pane stays right unless told otherwise.
  for (const auto& [pane, right] :
       {std::pair{std::optional<std::string>{}, true}, {std::optional<std::string>("left"), false}}) {
    s = three();
    s.windows[0].right_tab_ids = std::vector<std::string>{"C"};
    s.windows[0].active_tab_id = "C";
    ASSERT_EQ(code(move_tab(s, {"C", "main", "main", 0, false, false, pane})), "ok");
    EXPECT_EQ(s.windows[0].is_right("C"), right);
  }

  struct TearOff {
    const char* target;
    std::optional<std::string> kind;
    std::optional<bool> source_minimal;
    bool create;
    bool tear;
    std::optional<bool> want;
  };
  // The new window gets minimal mode only when the move both creates it and is a tear-off. "local"
  // and "serial:a" don't get it even then, and a log tab gets it only if its source window is
  // minimal. Where it isn't given, the field stays unset, not false.
  const TearOff tears[] = {
      {"host-1", {}, {}, true, true, true},           {"local", {}, {}, true, true, std::nullopt},
      {"serial:a", {}, {}, true, true, std::nullopt}, {"x", "log", false, true, true, std::nullopt},
      {"x", "log", true, true, true, true},           {"host-1", {}, {}, true, false, std::nullopt},
      {"host-1", {}, {}, false, true, std::nullopt},
  };
  for (const auto& t : tears) {
    WorkspaceSnapshot w;
    // B stays behind, so moving A doesn't empty "main" and the rows differ only in what they set.
    w.windows = {window("main", {tab("A", t.target, t.kind), tab("B")}), window("w2", {tab("C")})};
    w.windows[0].view.minimal_mode = t.source_minimal;
    const std::string dest = t.create ? "new" : "w2";
    ASSERT_EQ(code(move_tab(w, {"A", "main", dest, 0, t.create, t.tear, {}})), "ok") << t.target;
    // A created window is appended, so it is looked for at the end; otherwise the tab went into
    // "w2", which is at index 1.
    const auto& into = w.windows.back().id == dest ? w.windows.back() : w.windows[1];
    EXPECT_EQ(into.view.minimal_mode, t.want) << t.target << " create " << t.create << " tear " << t.tear;
    EXPECT_EQ(into.active_tab_id, "A");
  }

  // An ordinary host tab leaves the target's "files" page alone, while the database tab moved next
  // switches it to "database". Both moves are made on the same layout, so the second one takes the
  // last tab out of "main", which is then parked.
  WorkspaceSnapshot pages;
  pages.windows = {window("main", {tab("D", "database:p"), tab("T")}), window("w2", {tab("C")})};
  pages.windows[1].view.page = "files";
  pages.windows[1].view.document_id = "doc";
  pages.windows[1].parked = true;
  ASSERT_EQ(code(move_tab(pages, {"T", "main", "w2", 1, false, false, {}})), "ok");
  EXPECT_EQ(pages.windows[1].view.page, "files");
  EXPECT_FALSE(pages.windows[1].parked);
  EXPECT_FALSE(pages.windows[1].view.document_id);
  ASSERT_EQ(code(move_tab(pages, {"D", "main", "w2", 0, false, false, {}})), "ok");
  EXPECT_EQ(pages.windows[1].view.page, "database");
  EXPECT_TRUE(pages.windows[0].parked);
  // The log kind decides before the target does, so a log of a database target belongs to "logs".
  // The monitor kind has no such say: there the target picks between "database" and "ssh".
  EXPECT_EQ(workspace_tab_page(tab("L", "database:x", "log")), "logs");
  EXPECT_EQ(workspace_tab_page(tab("M", "redis:x", "monitor")), "database");
  EXPECT_EQ(workspace_tab_page(tab("M", "host", "monitor")), "ssh");
}

class WorkspaceCommands : public ::tarno::testing::CoreTest {
 protected:
  // A failure is recorded without ending the test, and the null value returned lets the caller
  // carry on to its own checks.
  Json snapshot() {
    auto r = admin_call("workspace.snapshot");
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : Json();
  }
  ::tarno::testing::Result command(Json operation, Json revision, Json instance = nullptr) {
    if (instance.is_null()) instance = core->instance_id();
    return admin_call(
        "workspace.command",
        {{"operation", std::move(operation)}, {"instance_id", instance}, {"expected_revision", revision}});
  }
  // Reads the layout straight from the store, past the core. A failed read and a missing entry
  // both come back empty.
  std::optional<std::string> stored() {
    auto text = core->store().get_text("workspace", "layout");
    return text ? *text : std::nullopt;
  }
};

TEST_F(WorkspaceCommands, FirstLayoutAndRevisionChecks) {
  // Has to come before the first snapshot: the first layout takes its view from the settings in
  // force, here a host width of 300 and hidden files, and fields that weren't set show their
  // defaults.
  ASSERT_TRUE(admin_call("settings.update", {{"host_width", 300}, {"show_files", false}}));
  const Json first = snapshot();
  EXPECT_EQ(first["revision"], 0);
  EXPECT_EQ(first["instance_id"], core->instance_id());
  ASSERT_EQ(first["windows"].size(), 1u);
  const Json& view = first["windows"][0]["view"];
  EXPECT_EQ(first["windows"][0]["id"], "main");
  EXPECT_EQ(view["host_width"], 300.0);
  EXPECT_EQ(view["show_files"], false);
  EXPECT_EQ(view["follow"], true);
  EXPECT_EQ(view["show_hosts"], true);
  // Reading builds the first layout but doesn't store it; revision 0 exists only in the answers
  // until a command commits.
  EXPECT_FALSE(stored());

  const Json park = {{"kind", "park_window"}, {"window_id", "main"}};
  // A float, a string holding the right number, a negative number and the right number with
  // another instance are all treated as conflicts, not as invalid input. The pair of nulls stands
  // for a call with the right revision and no instance_id at all.
  for (const auto& [revision, instance] : std::vector<std::pair<Json, Json>>{
           {3.0, nullptr}, {"0", nullptr}, {-1, nullptr}, {0, "other"}, {nullptr, nullptr}}) {
    auto r = instance.is_null() && revision.is_null()
                 ? admin_call("workspace.command", {{"operation", park}, {"expected_revision", 0}})
                 : command(park, revision, instance);
    ASSERT_FALSE(r) << revision;
    EXPECT_EQ(r.error().code, "workspace_conflict");
    EXPECT_EQ(r.error().message, "The workspace changed. Synchronize it before continuing.");
  }
  // Revision 9 is wrong as well, but the answer is invalid_input, so the operation is parsed
  // before the revision is compared.
  auto unreadable = command({{"kind", "park"}}, 9);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, "invalid_input");
  EXPECT_NE(unreadable.error().message.find("unknown variant"), std::string::npos);

  // Taken after the refusals above, so the two commits below have to raise the count by exactly
  // two.
  const auto events_before = core->events().versions().workspace;
  auto parked = command(park, 0);
  ASSERT_TRUE(parked) << parked.error().message;
  // A commit announces the workspace; refusals and reads do not.
  EXPECT_EQ(core->events().versions().workspace, events_before + 1);
  EXPECT_EQ((*parked)["revision"], 1);
  // Parking a window that is already parked still commits and raises the revision, so a caller has
  // to take the new revision from each successful answer.
  auto again = command(park, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["revision"], 2);
  EXPECT_NE(stored()->find("\"revision\":2"), std::string::npos);
  // Revision 1 was used up by the commit before, so sending it again is refused.
  auto stale = command(park, 1);
  ASSERT_FALSE(stale);

  // Both the view and the window are wrong. The view is reported, so it is checked before the
  // window is looked up.
  auto bad_view = command({{"kind", "update_view"}, {"window_id", "gone"}, {"view", {{"page", "x"}}}}, 2);
  EXPECT_EQ(bad_view.error().message, "Invalid window state");
  auto missing = command({{"kind", "show_window"}, {"window_id", "gone"}}, 2);
  EXPECT_EQ(missing.error().code, "workspace_conflict");
  EXPECT_EQ(missing.error().message, "Window not found");
  auto monitor = command({{"kind", "open_monitor"}, {"window_id", "main"}, {"target", "nope"}}, 2);
  EXPECT_EQ(monitor.error().message, "Host not found");
  // The refusals since the second commit have changed neither the revision nor the event count.
  EXPECT_EQ(snapshot()["revision"], 2);
  EXPECT_EQ(core->events().versions().workspace, events_before + 2);
}

TEST_F(WorkspaceCommands, RemoveTabAndVersionLimit) {
  WorkspaceSnapshot s;
  s.instance_id = core->instance_id();
  s.revision = 5;
  s.windows = {window("main", {tab("A", "redis:p"), tab("M", "host", "monitor")})};
  // Written straight to the store before the first command, so the core finds it when it first
  // reads the layout. Its instance id matches the running core, which keeps the tabs from being
  // filtered as those of an earlier run.
  ASSERT_TRUE(core->store().put_text("workspace", "layout", protocol::workspace::write_layout(s)));
  auto removed = command({{"kind", "remove_tab"}, {"window_id", "main"}, {"tab_id", "M"}}, 5);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ((*removed)["windows"][0]["tabs"].size(), 1u);
  // Revision 6 is the right one after the commit, so the refusal is about the tab, which is
  // already gone, and not about a stale revision.
  auto gone = command({{"kind", "remove_tab"}, {"window_id", "main"}, {"tab_id", "M"}}, 6);
  EXPECT_EQ(gone.error().message, "Tab not found");

  // The layout is about to be replaced behind the core's back, so the core is reopened to read it
  // afresh, and the instance id is taken again from the reopened core.
  reopen();
  s.instance_id = core->instance_id();
  // The expected revision matches, so the conflict check passes. One more commit would need a
  // number past the largest 64-bit value, which would wrap to 0, so it is refused.
  s.revision = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(core->store().put_text("workspace", "layout", protocol::workspace::write_layout(s)));
  auto limit = command({{"kind", "park_window"}, {"window_id", "main"}}, s.revision);
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().code, "resource_limit");
  EXPECT_EQ(limit.error().message, "Workspace version limit reached");
}

TEST_F(WorkspaceCommands, AdoptionKeepsRedisAndRemoteSessionTabs) {
  WorkspaceSnapshot s;
  // An instance id other than the core's marks the layout as left by another run, which makes the
  // core adopt it instead of using it as it stands.
  s.instance_id = "earlier-run";
  s.revision = 7;
  auto remote = tab("R", "host-1");
  remote.remote_session_key = "tmux:1";
  // Of the tabs in "main" only D, with its redis target, and R, with its remote session key,
  // survive adoption. The plain host tab T, the log L and the monitor M are dropped.
  s.windows = {
      window("main", {tab("T"), tab("D", "redis:p"), remote, tab("L", "src", "log"), tab("M", "host-1", "monitor")}),
      window("w2", {tab("X")})};
  s.windows[0].parked = true;
  ASSERT_TRUE(core->store().put_text("workspace", "layout", protocol::workspace::write_layout(s)));
  const Json adopted = snapshot();
  // Adoption changes the instance id but keeps the revision.
  EXPECT_EQ(adopted["revision"], 7);
  EXPECT_EQ(adopted["instance_id"], core->instance_id());
  ASSERT_EQ(adopted["windows"].size(), 2u);
  // The parked flags are set by what is left: "main" still has tabs and is unparked, while "w2"
  // lost X, its only tab, and is parked.
  EXPECT_EQ(adopted["windows"][0]["parked"], false);
  EXPECT_EQ(adopted["windows"][1]["parked"], true);
  std::vector<std::string> kept;
  for (const auto& t : adopted["windows"][0]["tabs"]) kept.push_back(t["id"]);
  EXPECT_EQ(kept, (std::vector<std::string>{"D", "R"}));
  EXPECT_TRUE(adopted["windows"][1]["tabs"].empty());
}

TEST_F(WorkspaceCommands, AnUnreadableLayoutIsKeptAsideAndStartsOver) {
  // Everything here is well formed but the view's "future" field, which the reader doesn't know;
  // that alone makes the whole layout unreadable.
  const std::string spoiled =
      R"({"instance_id":"x","revision":4,"windows":[{"id":"main","parked":false,"tabs":[],"view":{"future":1}}]})";
  ASSERT_TRUE(core->store().put_text("workspace", "layout", spoiled));
  const Json fresh = snapshot();
  EXPECT_EQ(fresh["revision"], 0);
  EXPECT_EQ(fresh["windows"][0]["id"], "main");
  // The old text is kept under its own id as one JSON string, so it can be compared with the
  // original character for character. The outer check is for the read itself and the inner one for
  // the entry being there.
  auto kept = core->store().get<Json>("workspace", std::string(kUnreadableId));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, spoiled);
  // The fresh layout can be used at once: a command at revision 0 is accepted.
  auto shown = command({{"kind", "show_window"}, {"window_id", "main"}}, 0);
  EXPECT_TRUE(shown) << shown.error().code << " " << shown.error().message;
}

// A caller that only writes answers out gets the layout as its text, which
// is the text of the answer every other caller gets as a value; methods
// without that form answer values to it as to anyone.
TEST_F(WorkspaceCommands, AnswersAsTextForACallerThatWritesThemOut) {
  WorkspaceSnapshot s;
  s.instance_id = core->instance_id();
  s.revision = 3;
  s.windows = {window("main", {tab("A", "redis:p"), tab("B", "redis:q")}), window("w1", {tab("C", "redis:r")})};
  s.windows[0].view.other_file_pins = std::map<std::string, std::string>{{"h", "/x"}};
  ASSERT_TRUE(core->store().put_text("workspace", "layout", protocol::workspace::write_layout(s)));
  // The last argument of call asks for text, and the callback's flag tells whether the answer is
  // text. `text` is the caller's variable and each call overwrites it. The references captured
  // here stay valid because run_until comes back only when the call is done.
  auto text_call = [&](const std::string& method, Json params, bool& text) {
    Core::Result answer;
    runtime.run_until(core->call(
        admin, method, std::move(params),
        [&answer, &text](Core::Result&& given, bool as_text) {
          answer = std::move(given);
          text = as_text;
        },
        true));
    return answer;
  };
  const Json select = {{"kind", "select_tab"}, {"window_id", "main"}, {"tab_id", "B"}};
  // Revision 3 is right for the first call only. The same parameters are sent again further down
  // to get a refusal for a stale revision.
  const Json params = {{"operation", select}, {"instance_id", core->instance_id()}, {"expected_revision", 3}};
  bool text = false;
  auto selected = text_call("workspace.command", params, text);
  ASSERT_TRUE(selected) << selected.error().message;
  ASSERT_TRUE(text);
  ASSERT_TRUE(selected->is_string());
  const Json now = snapshot();
  EXPECT_EQ(now["revision"], 4);
  EXPECT_EQ(now["windows"][0]["active_tab_id"], "B");
  // nlohmann::json keeps object keys sorted, so the text answer has to have its keys in that order
  // too to be equal.
  EXPECT_EQ(selected->get<std::string>(), json::write(now));

  auto shown = text_call("workspace.snapshot", Json::object(), text);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(text);
  // For a read, too, the answer is a JSON string that holds the layout's text, not the layout as
  // an object.
  EXPECT_EQ(*shown, Json(json::write(now)));

  // A refusal stays a refusal, and the flag says no text.
  auto stale = text_call("workspace.command", params, text);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "workspace_conflict");
  EXPECT_FALSE(text);
  // settings.defaults has no text form, so even with text asked for it answers an object and the
  // flag is cleared.
  auto settings = text_call("settings.defaults", Json::object(), text);
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_FALSE(text);
  EXPECT_TRUE(settings->is_object());
}

// Edits that grow, shrink and reshape the layout, with refusals between
// them: every answer is the layout the store then holds, and a refusal
// leaves both the layout and the store as they were.
TEST_F(WorkspaceCommands, EveryAnswerIsTheStoredLayout) {
  WorkspaceSnapshot s;
  s.instance_id = core->instance_id();
  s.revision = 1;
  s.windows = {window("main", {tab("A", "redis:p"), tab("B", "redis:q"), tab("C", "redis:r")}),
               window("w1", {tab("D", "redis:s")})};
  ASSERT_TRUE(core->store().put_text("workspace", "layout", protocol::workspace::write_layout(s)));
  struct Step {
    Json operation;
    bool commits;
  };
  // The steps build on one another. A moves to the new w3, the merge gathers the tabs in "main" as
  // B, C, D, A, and removing C leaves B, D, A. Creating w4 then drops the emptied w1, w2 and w3
  // although the layout is far below 32 windows, so the last step names a window that no longer
  // exists.
  const Step steps[] = {
      {{{"kind", "select_tab"}, {"window_id", "main"}, {"tab_id", "B"}, {"split_tab_id", "C"}}, true},
      {{{"kind", "create_window"}, {"window_id", "w2"}}, true},
      {{{"kind", "select_tab"}, {"window_id", "main"}, {"tab_id", "Z"}}, false},
      {{{"kind", "move_tab"},
        {"tab_id", "A"},
        {"source_window", "main"},
        {"target_window", "w3"},
        {"index", 0},
        {"create_window", true}},
       true},
      {{{"kind", "create_window"}, {"window_id", "w1"}}, false},
      {{{"kind", "merge_windows"}, {"target_window", "main"}}, true},
      {{{"kind", "remove_tab"}, {"window_id", "main"}, {"tab_id", "nope"}}, false},
      {{{"kind", "remove_tab"}, {"window_id", "main"}, {"tab_id", "C"}}, true},
      {{{"kind", "select_tab"}, {"window_id", "main"}, {"tab_id", "D"}}, true},
      // Prunes the parked, emptied windows.
      {{{"kind", "create_window"}, {"window_id", "w4"}}, true},
      {{{"kind", "select_tab"}, {"window_id", "w3"}, {"tab_id", "A"}}, false},
  };
  // Starts at the stored revision and follows the core's: only a step that commits raises it, so a
  // refusal that used up a number would make the next command fail as a conflict.
  std::uint64_t revision = 1;
  // Reads the stored text back through the layout reader and turns it into a value, so the
  // comparison is about content and not about how the text is written. On failure it yields null,
  // which can't equal a snapshot.
  auto stored_layout = [&] {
    auto text = stored();
    EXPECT_TRUE(text);
    auto layout = protocol::workspace::read_layout(text ? *text : std::string());
    EXPECT_TRUE(layout) << (layout ? "" : layout.error());
    return layout ? json::to_value(*layout) : Json();
  };
  // Asked before anything is cached, then again from the cache.
  auto window_check = [&](const char* id) { return code(workspaces::check_window(*core, id)); };
  EXPECT_EQ(window_check("w9"), "workspace_conflict:Window not found");
  EXPECT_EQ(window_check("w1"), "ok");
  // Holds the layout before the next step, the state a refusal has to leave untouched.
  Json before = snapshot();
  for (const auto& step : steps) {
    auto r = command(step.operation, revision);
    ASSERT_EQ(bool(r), step.commits) << step.operation << (r ? "" : " " + r.error().message);
    if (r) ++revision;
    const Json now = snapshot();
    EXPECT_EQ(now["revision"], revision) << step.operation;
    if (r) {
      EXPECT_EQ(*r, now) << step.operation;
    } else {
      EXPECT_EQ(now, before) << step.operation;
    }
    EXPECT_EQ(stored_layout(), now) << step.operation;
    before = now;
  }
  std::vector<std::string> windows, tabs;
  for (const auto& w : before["windows"]) windows.push_back(w["id"]);
  for (const auto& t : before["windows"][0]["tabs"]) tabs.push_back(t["id"]);
  EXPECT_EQ(windows, (std::vector<std::string>{"main", "w4"}));
  EXPECT_EQ(tabs, (std::vector<std::string>{"B", "D", "A"}));
  EXPECT_EQ(window_check("w4"), "ok");
  // w1 was found at the start and has been pruned since, so the check has to follow the commits
  // and not the layout first read.
  EXPECT_EQ(window_check("w1"), "workspace_conflict:Window not found");
}

// Text answers copy the windows an edit left alone from the text before:
// each is still the whole layout written anew, byte for byte, through
// edits of one window, of several, of none of the earlier ones (a window
// added, one removed), refusals, and commits answered as values between.
TEST_F(WorkspaceCommands, TextAnswersAreTheLayoutWrittenWhole) {
  WorkspaceSnapshot s;
  s.instance_id = core->instance_id();
  s.revision = 7;
  // The quotes in C's target have to be escaped in JSON, so copied text has to keep the escapes
  // just as a full write would make them.
  s.windows = {window("main", {tab("A", "redis:p"), tab("B", "redis:q"), tab("C", "redis:\"r\"")}),
               window("w1", {tab("D", "redis:s"), tab("E", "redis:t")}), window("w2", {tab("F", "redis:u")})};
  ASSERT_TRUE(core->store().put_text("workspace", "layout", protocol::workspace::write_layout(s)));
  struct Step {
    Json operation;
    bool as_text;
    bool commits;
  };
  // A non-ASCII character in the path checks that both ways of writing give the same bytes for it.
  const Json view = {{"page", "files"}, {"file_path", "/tmp/\u00e9"}};
  // The second select of E changes nothing in the window but still commits. The one step with
  // as_text false comes between text answers: the text kept from before is then a commit behind,
  // and the next answer still has to show C's commit as overwritten by A's and nothing older.
  const Step steps[] = {
      {{{"kind", "select_tab"}, {"window_id", "main"}, {"tab_id", "B"}}, true, true},
      {{{"kind", "select_tab"}, {"window_id", "w1"}, {"tab_id", "E"}}, true, true},
      {{{"kind", "select_tab"}, {"window_id", "w1"}, {"tab_id", "Z"}}, true, false},
      {{{"kind", "select_tab"}, {"window_id", "w1"}, {"tab_id", "E"}}, true, true},
      {{{"kind", "update_view"}, {"window_id", "w2"}, {"view", view}}, true, true},
      {{{"kind", "select_tab"}, {"window_id", "main"}, {"tab_id", "C"}}, false, true},
      {{{"kind", "select_tab"}, {"window_id", "main"}, {"tab_id", "A"}}, true, true},
      {{{"kind", "create_window"}, {"window_id", "w3"}}, true, true},
      {{{"kind", "move_tab"}, {"tab_id", "D"}, {"source_window", "w1"}, {"target_window", "w3"}, {"index", 0}},
       true,
       true},
      {{{"kind", "park_window"}, {"window_id", "w2"}}, true, true},
      {{{"kind", "merge_windows"}, {"target_window", "main"}}, true, true},
      {{{"kind", "remove_tab"}, {"window_id", "main"}, {"tab_id", "E"}}, true, true},
      {{{"kind", "select_tab"}, {"window_id", "main"}, {"tab_id", "B"}}, true, true},
  };
  std::uint64_t revision = 7;
  for (const auto& step : steps) {
    const Json params = {
        {"operation", step.operation}, {"instance_id", core->instance_id()}, {"expected_revision", revision}};
    bool text = false;
    Core::Result r;
    runtime.run_until(core->call(
        admin, "workspace.command", params,
        [&r, &text](Core::Result&& given, bool as_text) {
          r = std::move(given);
          text = as_text;
        },
        step.as_text));
    ASSERT_EQ(bool(r), step.commits) << step.operation << (r ? "" : " " + r.error().message);
    // A refused step leaves the revision as it is, so the next step expects the same number.
    if (!r) continue;
    ++revision;
    auto stored_text = stored();
    ASSERT_TRUE(stored_text);
    auto layout = protocol::workspace::read_layout(*stored_text);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->revision, revision);
    // The reference text is written from the layout as read back from the store, so it doesn't
    // depend on any text kept from earlier answers. The next check ties it to the value that other
    // callers get.
    const std::string whole = json::write_in_key_order(*layout);
    EXPECT_EQ(whole, json::write(snapshot())) << step.operation;
    if (!step.as_text) continue;
    ASSERT_TRUE(text);
    ASSERT_TRUE(r->is_string());
    EXPECT_EQ(r->get<std::string>(), whole) << step.operation;
    // For a text commit the stored text, the answer and the full write are the same bytes. After a
    // commit answered as a value only the content is compared, as the loop has already moved on.
    EXPECT_EQ(*stored_text, whole) << step.operation;
  }
  // Thirteen steps, one of them refused, make twelve commits on top of revision 7.
  EXPECT_EQ(revision, 7u + 12u);
}

TEST_F(WorkspaceCommands, SessionTabsCommitOnlyWhatChanges) {
  protocol::SessionInfo info;
  info.id = "s1";
  info.target = "redis:p";
  info.title = "cache";
  info.redis_database = 4;
  // Asks the core each time, so it shows whether the call before it committed.
  auto revision = [&] { return snapshot()["revision"].get<std::uint64_t>(); };
  ASSERT_TRUE(attach_workspace_terminal(*core, "main", info, std::nullopt, false, std::string("tab-1")));
  EXPECT_EQ(revision(), 1u);
  const Json tab = snapshot()["windows"][0]["tabs"][0];
  // Compares the whole object, so fields that aren't set, such as the kind, have to be left out
  // and not written as null.
  EXPECT_EQ(
      tab,
      (Json{{"id", "tab-1"}, {"session_id", "s1"}, {"target", "redis:p"}, {"title", "cache"}, {"redis_database", 4}}));
  // Once per session, wherever it is.
  auto again = attach_workspace_terminal(*core, "main", info, std::nullopt, false, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->replaced_stays, false);
  EXPECT_EQ(revision(), 1u);
  // s1 already has a tab in "main", but an unknown window is refused before that counts.
  EXPECT_EQ(attach_workspace_terminal(*core, "other", info, std::nullopt, false, std::nullopt).error().message,
            "Window not found");

  // Reconnects: another target, a tab of another kind, a window without it.
  protocol::SessionInfo next = info;
  next.id = "s2";
  next.redis_database.reset();
  next.target = "redis:q";
  // The tab of s1 has the target "redis:p", so a session for "redis:q" may not take it over. The
  // refusal leaves the tab in place for the attempt below.
  EXPECT_EQ(attach_workspace_terminal(*core, "main", next, std::string("s1"), false, std::nullopt).error().message,
            "The original tab was closed, moved, or reconnected. Refresh and try again.");
  next.target = "redis:p";
  // Replacing s1 puts s2 into the same tab: the tab id stays and the session id changes. The
  // database number 4 goes because the new session carries none, so the details come from the new
  // session and aren't merged with the old.
  ASSERT_TRUE(attach_workspace_terminal(*core, "main", next, std::string("s1"), false, std::nullopt));
  const Json rebound = snapshot()["windows"][0]["tabs"][0];
  EXPECT_EQ(rebound["id"], "tab-1");
  EXPECT_EQ(rebound["session_id"], "s2");
  EXPECT_FALSE(rebound.contains("redis_database"));
  EXPECT_EQ(revision(), 2u);

  // Closing or removing a session without a tab changes nothing.
  ASSERT_TRUE(close_workspace_terminal(*core, "nothing"));
  ASSERT_TRUE(remove_workspace_session(*core, "nothing"));
  ASSERT_TRUE(rename_workspace_tabs(*core, "redis:p", "tmux:none", "x"));
  EXPECT_EQ(revision(), 2u);
  // s2 does have a tab, so this one commits and takes the tab with it. The window itself stays,
  // now empty, and no session is left to count as active.
  ASSERT_TRUE(remove_workspace_session(*core, "s2"));
  EXPECT_EQ(revision(), 3u);
  EXPECT_TRUE(snapshot()["windows"][0]["tabs"].empty());
  auto shown = active_workspace_sessions(*core);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->empty());
}

}  // namespace
}  // namespace tarno::core::service::workspaces
