/*
 * Checks how workspace records behave in memory and as JSON: repair of a window's selection, the
 * written text of a layout, which texts the reader takes or refuses, and the defaults and schema
 * of a window's view. Small builders make tabs and windows, and most tests run a table of cases
 * whose name or text labels a failure. One distinction runs through the selection and layout
 * tests: a window whose right_tab_ids is unset is in the older form, where split_tab_id alone
 * stands for the right pane, while a present list, even an empty one, takes over from it.
 */
#include "tarno/protocol/workspace.hpp"

#include <gtest/gtest.h>

#include "tarno/json/json.hpp"

namespace tarno::protocol::workspace {
namespace {

using json::Value;

// Derives the texts from the id, so "A" gives session "s-A" and title "A". The four trailing
// members stay unset, which the write test relies on to see them omitted.
WorkspaceTab tab(std::string id) { return WorkspaceTab{id, "s-" + id, "local", id, {}, {}, {}, {}}; }

// Fills only the tabs; the rest of the window stays as create leaves it, so a test that depends on
// the selection sets those members itself.
WorkspaceWindow window_of(std::vector<std::string> ids) {
  auto w = WorkspaceWindow::create("main");
  for (auto& id : ids) w.tabs.push_back(tab(id));
  return w;
}

using Ids = std::optional<std::vector<std::string>>;
using Id = std::optional<std::string>;

// Always a present value: list({}) is an empty right pane, which is not the same as std::nullopt,
// the older form.
Ids list(std::initializer_list<const char*> ids) { return std::vector<std::string>(ids.begin(), ids.end()); }

// The state before the repair, then the want_ members for the state after it. The rows below fill
// it by position, so the member order matters.
struct RepairCase {
  const char* name;
  std::vector<std::string> tabs;
  Ids right;
  Id split;
  Id active;
  Ids want_right;
  Id want_split;
  Id want_active;
};

TEST(WorkspaceWindow, RepairsTheSelection) {
  // In these rows ids without a tab are dropped and a lost focus stays on its side where it can:
  // with right {B, C, X} and focus X, the right pane becomes {B, C} and the focus B. The split
  // then has to lie on the other side, so it moves from C to A. With no right pane left there is
  // no split, and the focus falls to the old split if its tab exists, else to the first tab, or to
  // none when there are no tabs.
  const RepairCase cases[] = {
      {"focus gone from the left", {"A", "B", "C"}, list({"B", "C"}), "C", "X", list({"B", "C"}), "C", "A"},
      {"focus gone from the right", {"A", "B", "C"}, list({"B", "C", "X"}), "C", "X", list({"B", "C"}), "A", "B"},
      {"older form with the focus split", {"A", "B"}, std::nullopt, "B", "B", list({"B"}), "A", "B"},
      {"older form, only tab", {"A"}, std::nullopt, "A", "A", list({}), std::nullopt, "A"},
      {"empty list keeps no split", {"A", "B"}, list({}), "B", "A", list({}), std::nullopt, "A"},
      {"last tab removed", {}, list({"A"}), "A", "B", list({}), std::nullopt, std::nullopt},
      {"focus and right pane gone, old split left",
       {"A", "B"},
       list({"X", "Y"}),
       "B",
       "X",
       list({}),
       std::nullopt,
       "B"},
      {"focus and right pane gone, nothing left", {"A", "B"}, list({"X"}), "Y", "X", list({}), std::nullopt, "A"},
  };
  for (const auto& c : cases) {
    auto w = window_of(c.tabs);
    // Set directly, so the window can hold a combination that is inconsistent until
    // repair_selection runs.
    w.right_tab_ids = c.right;
    w.split_tab_id = c.split;
    w.active_tab_id = c.active;
    w.repair_selection();
    EXPECT_EQ(w.right_tab_ids, c.want_right) << c.name;
    EXPECT_EQ(w.split_tab_id, c.want_split) << c.name;
    EXPECT_EQ(w.active_tab_id, c.want_active) << c.name;
  }
}

// is_right doesn't look for the tab: in the older form it answers true for the id in split_tab_id.
// Once a list is present only the list counts, so "gone" is no longer right although it is still
// the split.
TEST(WorkspaceWindow, OlderFormAnswersForTheSplitEvenWithoutTheTab) {
  auto w = window_of({"A"});
  w.right_tab_ids.reset();
  w.split_tab_id = "gone";
  EXPECT_TRUE(w.is_right("gone"));
  EXPECT_FALSE(w.is_right("A"));
  w.right_tab_ids = std::vector<std::string>{"A"};
  EXPECT_TRUE(w.is_right("A"));
  EXPECT_FALSE(w.is_right("gone"));
}

TEST(WorkspaceLayout, WritesDeclaredOrderWithNullsAndOmissions) {
  WorkspaceSnapshot s{"i", 3, {window_of({"A"})}};
  // Puts the window in the older form, so that the text must show an unset list as null and not
  // leave it out.
  s.windows[0].right_tab_ids.reset();
  const std::string text = write_layout(s);
  // The unset tab members are missing from the text, whereas the unset window members in the next
  // check are written as null.
  EXPECT_NE(text.find(R"({"id":"A","session_id":"s-A","target":"local","title":"A"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("active_tab_id":null,"split_tab_id":null,"right_tab_ids":null,"view":{)"), std::string::npos)
      << text;
  // The 34 characters end one letter into the key "windows", which pins the order of the first
  // three members.
  EXPECT_EQ(text.substr(0, 34), R"({"instance_id":"i","revision":3,"w)");
  // Whitespace after the value is accepted; other trailing text is refused, as a later test
  // checks.
  auto back = read_layout(text + " \n");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

// The answer of the workspace methods may be written straight from the
// layout; it must be the text of the layout's Value, whatever the layout holds.
TEST(WorkspaceLayout, KeyOrderTextIsTheTextOfTheValue) {
  struct Case {
    const char* name;
    // A plain function pointer, which is enough because the lambdas below capture nothing.
    void (*edit)(WorkspaceSnapshot&);
  };
  const Case cases[] = {
      {"as made", [](WorkspaceSnapshot&) {}},
      {"no windows", [](WorkspaceSnapshot& s) { s.windows.clear(); }},
      {"older form", [](WorkspaceSnapshot& s) { s.windows[0].right_tab_ids.reset(); }},
      {"split and right pane",
       [](WorkspaceSnapshot& s) {
         s.windows[0].split_tab_id = "B";
         s.windows[0].right_tab_ids = std::vector<std::string>{"B"};
       }},
      {"every tab member",
       [](WorkspaceSnapshot& s) {
         auto& t = s.windows[0].tabs[0];
         t.kind = "monitor";
         // The largest 32-bit value; the reader test refuses the next one, 4294967296.
         t.redis_database = 4294967295u;
         t.terminal_profile_id = "p";
         t.remote_session_key = "k";
       }},
      {"every view member",
       [](WorkspaceSnapshot& s) {
         auto& v = s.windows[0].view;
         v.minimal_mode = true;
         v.files_left = FilePaneLocation{"local", "/l"};
         v.files_right = FilePaneLocation{"h", "/r"};
         v.frame = "f";
         v.page = "files";
         v.host_width = 300.5;
         // Has no exact decimal form, so both ways of writing must agree on how many digits they
         // print.
         v.file_width = 1.0 / 3;
         v.file_target = "t";
         v.file_path = "/p";
         // Given as z, a, but std::map iterates by key, so "a" comes first.
         v.other_file_pins = std::map<std::string, std::string>{{"z", "/z"}, {"a", "/a"}};
         v.pinned = true;
         v.follow = false;
         v.document_id = "d";
       }},
      {"texts to escape",
       [](WorkspaceSnapshot& s) {
         s.instance_id = "\"\\\x7f";
         // A short escape, a control character, a three-byte UTF-8 character and a byte that is
         // never valid UTF-8.
         s.windows[0].tabs[0].title = "tab\t\x01 \xe2\x82\xac \xff";
       }},
      {"parked second window",
       [](WorkspaceSnapshot& s) {
         auto w = WorkspaceWindow::create("w1");
         w.parked = true;
         s.windows.push_back(std::move(w));
       }},
  };
  for (const auto& c : cases) {
    // The revision is the largest unsigned 64-bit value, which a detour through a signed or
    // floating type would change. Tab "B" is there for the edit that names it as the split.
    WorkspaceSnapshot s{"i", 18446744073709551615u, {window_of({"A", "B"})}};
    c.edit(s);
    EXPECT_EQ(json::write_in_key_order(s), json::write(json::to_value(s))) << c.name;
  }
}

TEST(WorkspaceLayout, ReaderRefusesAndSkipsAsDeclared) {
  const std::string view = "{}";
  // Leaves out the active tab, the split and the right list, so a window must read without them.
  const std::string good_window = R"({"id":"main","parked":false,"tabs":[],"view":{}})";
  struct Case {
    std::string text;
    bool reads;
  };
  // Unknown members are skipped in the layout but refused in a view. A repeated record member is
  // refused, while a repeated key of the other_file_pins map is accepted. Records may also come as
  // arrays in member order: a window needs all seven entries, nulls included, and a layout exactly
  // three, but a tab reads with its first four.
  const Case cases[] = {
      {R"({"instance_id":"i","revision":0,"windows":[]})", true},
      {R"({"instance_id":"i","windows":[]})", false},
      {R"({"instance_id":"i","revision":-1,"windows":[]})", false},
      {R"({"instance_id":"i","revision":1.5,"windows":[]})", false},
      {R"({"instance_id":"i","revision":0,"windows":[],"extra":{"deep":[1,{"x":2}]}})", true},
      {R"({"instance_id":"i","revision":0,"revision":1,"windows":[]})", false},
      {R"({"instance_id":"i","revision":0,"windows":[]} x)", false},
      {R"({"instance_id":"i","revision":0,"windows":[)" + good_window + "]}", true},
      {R"({"instance_id":"i","revision":0,"windows":[{"id":"main","tabs":[],"view":{}}]})", false},
      {R"({"instance_id":"i","revision":0,"windows":[{"id":"main","parked":false,"tabs":[]}]})", false},
      {R"({"instance_id":"i","revision":0,"windows":[{"id":"main","parked":false,"tabs":[],"view":{"page":"ssh","page":"logs"}}]})",
       false},
      {R"({"instance_id":"i","revision":0,"windows":[{"id":"main","parked":false,"tabs":[],"view":{"other_file_pins":{"a":"1","a":"2"}}}]})",
       true},
      {R"({"instance_id":"i","revision":0,"windows":[{"id":"main","parked":false,"tabs":[],"view":{"future":1}}]})",
       false},
      {R"({"instance_id":"i","revision":0,"windows":[{"id":"m","parked":false,"tabs":[{"id":"a","session_id":"s","target":"t"}],"view":{}}]})",
       false},
      {R"({"instance_id":"i","revision":0,"windows":[{"id":"m","parked":false,"tabs":[["a","s","t","x"]],"view":{}}]})",
       true},
      {R"({"instance_id":"i","revision":0,"windows":[{"id":"m","parked":false,"tabs":[["a","s","t"]],"view":{}}]})",
       false},
      {R"({"instance_id":"i","revision":0,"windows":[{"id":"m","parked":false,"tabs":[{"id":"a","session_id":"s","target":"t","title":"x","redis_database":4294967296}],"view":{}}]})",
       false},
      {R"({"instance_id":"i","revision":0,"windows":[["m",false,[],null,null,null,{}]]})", true},
      {R"({"instance_id":"i","revision":0,"windows":[["m",false,[],null,null,{}]]})", false},
      {R"(["i",0,[]])", true},
      {R"(["i",0,[],1])", false},
  };
  for (const auto& c : cases) {
    auto read = read_layout(c.text);
    // error() may be called only when the read failed, hence the choice.
    EXPECT_EQ(read.has_value(), c.reads) << c.text << " -> " << (read ? std::string("read") : read.error());
  }
  auto pins = read_layout(
      R"({"instance_id":"i","revision":0,"windows":[{"id":"m","parked":false,"tabs":[],"view":{"other_file_pins":{"a":"1","a":"2"}}}]})");
  ASSERT_TRUE(pins);
  // Of two equal keys in the map the later one wins.
  EXPECT_EQ(pins->windows[0].view.other_file_pins->at("a"), "2");
  auto typed = read_layout(R"({"instance_id":"i","revision":0,"windows":[5]})");
  ASSERT_FALSE(typed);
  // The error names the record type that was expected, here for a 5 in place of a window.
  EXPECT_NE(typed.error().find("struct WorkspaceWindow"), std::string::npos) << typed.error();
  auto older = read_layout(R"({"instance_id":"i","revision":0,"windows":[)" + good_window + "]}");
  ASSERT_TRUE(older);
  // An absent right_tab_ids reads as unset, so such a window is in the older form.
  EXPECT_FALSE(older->windows[0].right_tab_ids);
}

TEST(WindowView, DefaultsAndForms) {
  const WindowView fallback;
  // An empty object is a complete view: each member has a default.
  auto empty = json::read<WindowView>(Value::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, fallback);
  const Value written = json::to_value(fallback);
  // Fourteen of the fifteen members: other_file_pins is omitted when unset, while the other unset
  // ones are written as null.
  EXPECT_EQ(written.size(), 14u);
  EXPECT_FALSE(written.contains("other_file_pins"));
  EXPECT_EQ(json::write(fallback),
            R"({"minimal_mode":null,"files_left":null,"files_right":null,"frame":null,"page":"ssh","show_hosts":true,)"
            R"("show_files":true,"host_width":224.0,"file_width":320.0,"file_target":"","file_path":"","pinned":false,)"
            R"("follow":true,"document_id":null})");

  struct Case {
    const char* text;
    bool reads;
  };
  // Null is taken only by members that can be unset, so "page" refuses it. A view given as an
  // array may stop early, the rest taking defaults, but a sixteenth entry is refused; a pane given
  // as an array needs exactly two.
  const Case cases[] = {
      {R"({"other_file_pins":{}})", true},
      {R"({"other_file_pins":null})", true},
      {R"({"minimal_mode":false})", true},
      {R"({"files_left":{"target":"a","path":"/","kind":"x"}})", true},
      {R"({"files_left":{"target":"a"}})", false},
      {R"({"files_left":null})", true},
      {R"({"page":null})", false},
      {R"({"show_hosts":null})", false},
      {R"({"host_width":"300"})", false},
      {R"({"host_width":300})", true},
      {R"({"nope":1})", false},
      {R"([null,null,null,null,"logs",true,true,224.0,320.0,"","",null,false,true,null])", true},
      {R"([null,null,null])", true},
      {R"([null,null,null,null,"logs",true,true,224.0,320.0,"","",null,false,true,null,1])", false},
      {R"({"page":"ssh","page":"logs"})", false},
      {R"({"files_left":["a","/"]})", true},
      {R"({"files_left":["a"]})", false},
      {R"({"files_left":["a","/","x"]})", false},
  };
  for (const auto& c : cases) {
    auto read = json::read_text<WindowView>(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.text << " -> " << (read ? std::string("read") : read.error());
  }
  auto pins = json::read_text<WindowView>(R"({"other_file_pins":{}})");
  // An empty map counts as set and is written, giving 15 members; null reads as unset and gives
  // 14.
  EXPECT_EQ(json::to_value(*pins).size(), 15u);
  EXPECT_EQ(json::to_value(*json::read_text<WindowView>(R"({"other_file_pins":null})")).size(), 14u);
  EXPECT_EQ(json::read_text<WindowView>(R"({"host_width":300})")->host_width, 300.0);
  // The unknown "kind" inside a pane is dropped on reading, so it doesn't come back when written.
  EXPECT_EQ(json::to_value(*json::read_text<WindowView>(R"({"files_left":{"target":"a","path":"/","kind":"x"}})"))
                .at("files_left"),
            (Value{{"target", "a"}, {"path", "/"}}));
}

TEST(WindowView, SchemaMatchesTheRecord) {
  json::SchemaGenerator gen;
  const Value s = json::json_schema<WindowView>(gen);
  // Agrees with the reader, which refuses unknown view members; nothing is required because {}
  // reads.
  EXPECT_EQ(s.at("additionalProperties"), false);
  EXPECT_FALSE(s.contains("required"));
  const Value& p = s.at("properties");
  EXPECT_EQ(p.size(), 15u);
  EXPECT_EQ(p.at("minimal_mode"),
            (Value{{"type", {"boolean", "null"}},
                   {"default", nullptr},
                   {"description", "None preserves the standard layout for windows saved before minimal mode."}}));
  EXPECT_EQ(p.at("files_left").at("anyOf").size(), 2u);
  EXPECT_EQ(p.at("files_left").at("default"), nullptr);
  EXPECT_EQ(p.at("frame"), (Value{{"type", {"string", "null"}}, {"default", nullptr}}));
  EXPECT_EQ(p.at("page"), (Value{{"type", "string"}, {"default", "ssh"}}));
  EXPECT_EQ(p.at("host_width"), (Value{{"type", "number"}, {"format", "double"}, {"default", 224.0}}));
  EXPECT_EQ(p.at("file_target"), (Value{{"type", "string"}, {"default", ""}}));
  // Carries no default, unlike the other nullable members checked here, in line with its being
  // omitted when unset.
  EXPECT_EQ(p.at("other_file_pins"),
            (Value{{"type", {"object", "null"}},
                   {"additionalProperties", {{"type", "string"}}},
                   {"description", "Pinned sidebar directories for hosts other than file_target."}}));
  EXPECT_EQ(p.at("follow"), (Value{{"type", "boolean"}, {"default", true}}));
  const Value pane = json::json_schema<FilePaneLocation>(gen);
  // Both members are required and additionalProperties is absent, as the reader needs both and
  // skips others.
  EXPECT_EQ(pane, (Value{{"type", "object"},
                         {"properties", {{"target", {{"type", "string"}}}, {"path", {{"type", "string"}}}}},
                         {"required", {"target", "path"}}}));
}

}  // namespace
}  // namespace tarno::protocol::workspace
