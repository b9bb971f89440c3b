/*
 * Checks how a workspace operation is read from JSON, how its schema is published, and how it
 * behaves as a member of another record. Reading picks one of nine alternatives from the kind,
 * given either as a named member or as the first value of an array. The order of the alternatives
 * is shared by the variant index and the schema branches, so inserting or moving one changes the
 * numbers in the first two tests. The last test goes through a small record and checks that the
 * operation is written in object form and published as a named definition.
 */
#include <gtest/gtest.h>

#include "tarno/json/json.hpp"
#include "tarno/protocol/workspace.hpp"

namespace tarno::protocol::workspace {
namespace {

using json::Value;

// The result is dereferenced without a check, so the text must be well-formed JSON. The cases
// below are wrong in shape, not in syntax.
Value parsed(std::string_view text) { return *json::parse(text); }

TEST(WorkspaceOperation, ReadsObjectAndPositionalForms) {
  struct Case {
    const char* text;
    // The index of the expected alternative in the operation variant.
    int alternative;  // -1: refused
    // Left empty where only the refusal matters: find of an empty string returns 0, so any error
    // passes.
    const char* error_part = "";
  };
  // The kind may stand anywhere in the object and is judged before the other members: "nope" is
  // reported although window_id and x are wrong too. An index must be a non-negative integer, so
  // even 2.0 is refused. Null is accepted for target_pane but not for tear_off, and for the view
  // of create_window but not of update_view. An array may drop trailing members that have
  // defaults, but not the index, and may not run over; an empty array counts as a missing kind.
  const Case cases[] = {
      {R"({"kind":"park_window","window_id":"w"})", 2},
      {R"({"window_id":"w","kind":"park_window"})", 2},
      {R"({"kind":"Park_window","window_id":"w"})", -1, "unknown variant `Park_window`, expected one of"},
      {R"({"kind":"","window_id":"w"})", -1, "unknown variant"},
      {R"({"kind":5,"window_id":"w"})", -1, "invalid type"},
      {R"({"window_id":"w"})", -1, "missing field `kind`"},
      {R"({"kind":"nope","window_id":7,"x":1})", -1, "unknown variant `nope`"},
      {R"({"kind":"park_window","window_id":"w","view":{}})", -1, "unknown field `view`"},
      {R"({"kind":"move_tab","tab_id":"t","source_window":"a","target_window":"b","index":0})", 4},
      {R"({"kind":"move_tab","tab_id":"t","source_window":"a","target_window":"b"})", -1, "missing field `index`"},
      {R"({"kind":"move_tab","tab_id":"t","source_window":"a","target_window":"b","index":-1})", -1},
      {R"({"kind":"move_tab","tab_id":"t","source_window":"a","target_window":"b","index":1.5})", -1},
      {R"({"kind":"move_tab","tab_id":"t","source_window":"a","target_window":"b","index":2.0})", -1},
      {R"({"kind":"move_tab","tab_id":"t","source_window":"a","target_window":"b","index":"2"})", -1},
      {R"({"kind":"move_tab","tab_id":"t","source_window":"a","target_window":"b","index":0,"target_pane":null})", 4},
      {R"({"kind":"move_tab","tab_id":"t","source_window":"a","target_window":"b","index":0,"tear_off":null})", -1},
      {R"({"kind":"create_window","window_id":"w"})", 1},
      {R"({"kind":"create_window","window_id":"w","view":null})", 1},
      {R"({"kind":"update_view","window_id":"w"})", -1},
      {R"({"kind":"update_view","window_id":"w","view":null})", -1},
      {R"({"kind":"update_view","window_id":"w","view":{"bad":1}})", -1},
      {R"({"kind":"select_tab","window_id":"w","tab_id":"","right_tab_ids":[]})", 5},
      {R"({"kind":"select_tab","window_id":"w","tab_id":"t","right_tab_ids":["a",1]})", -1},
      {R"(["park_window","w"])", 2},
      {R"(["move_tab","t","a","b",3])", 4},
      {R"(["move_tab","t","a","b"])", -1},
      {R"(["park_window","w","x"])", -1},
      {R"([])", -1, "missing field `kind`"},
      {R"(null)", -1},
      {R"(true)", -1},
      {R"(5)", -1},
      {R"("park_window")", -1},
      {R"({"kind":"merge_windows","target_window":"w"})", 7},
      {R"({"kind":"remove_tab","window_id":"w","tab_id":"t"})", 8},
      {R"({"kind":"open_monitor","window_id":"w","target":"h"})", 0},
      {R"({"kind":"show_window","window_id":"w"})", 3},
  };
  for (const auto& c : cases) {
    auto read = read_operation(parsed(c.text));
    if (c.alternative < 0) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.text << " -> " << read.error();
    } else {
      ASSERT_TRUE(read) << c.text << " -> " << read.error();
      // Comparing the index shows which alternative was chosen without naming its type; the
      // contents are checked separately below.
      EXPECT_EQ(read->index(), static_cast<std::size_t>(c.alternative)) << c.text;
    }
  }
  // The array stops after the index 3, so the three members checked below must come from their
  // defaults.
  auto move = read_operation(parsed(R"(["move_tab","t","a","b",3])"));
  const auto& m = std::get<operation::MoveTab>(*move);
  EXPECT_EQ(m.index, 3u);
  EXPECT_FALSE(m.create_window);
  EXPECT_FALSE(m.tear_off);
  EXPECT_FALSE(m.target_pane);
  // An empty list and an absent one are different: the first gives a list with no entries, the
  // second no list at all.
  auto select = read_operation(parsed(R"({"kind":"select_tab","window_id":"w","tab_id":"t","right_tab_ids":[]})"));
  EXPECT_EQ(std::get<operation::SelectTab>(*select).right_tab_ids, std::vector<std::string>{});
  auto bare = read_operation(parsed(R"({"kind":"select_tab","window_id":"w","tab_id":"t"})"));
  EXPECT_FALSE(std::get<operation::SelectTab>(*bare).right_tab_ids);
  // The message lists the known kinds in declared order. The text searched for stops at the eighth
  // and leaves out remove_tab.
  auto tag = read_operation(parsed(R"({"kind":"x"})"));
  EXPECT_NE(tag.error().find("`open_monitor`, `create_window`, `park_window`, `show_window`, `move_tab`, "
                             "`select_tab`, `update_view`, `merge_windows`"),
            std::string::npos)
      << tag.error();
}

TEST(WorkspaceOperation, SchemaListsTheNineAlternatives) {
  json::SchemaGenerator gen;
  const Value s = operation_schema(gen);
  // The schema has oneOf as its only key, so nothing else may stand beside the branches.
  ASSERT_EQ(s.size(), 1u);
  const Value& branches = s.at("oneOf");
  ASSERT_EQ(branches.size(), 9u);
  // One row for each branch, in the same order as the variant, so position 4 is move_tab here as
  // in the reading test. The required names follow declared order with kind first.
  const std::pair<const char*, Value> required[] = {
      {"open_monitor", {"kind", "window_id", "target"}},
      {"create_window", {"kind", "window_id"}},
      {"park_window", {"kind", "window_id"}},
      {"show_window", {"kind", "window_id"}},
      {"move_tab", {"kind", "tab_id", "source_window", "target_window", "index"}},
      {"select_tab", {"kind", "window_id", "tab_id"}},
      {"update_view", {"kind", "window_id", "view"}},
      {"merge_windows", {"kind", "target_window"}},
      {"remove_tab", {"kind", "window_id", "tab_id"}},
  };
  for (std::size_t i = 0; i < 9; ++i) {
    const Value& b = branches[i];
    EXPECT_EQ(b.at("type"), "object");
    EXPECT_EQ(b.at("additionalProperties"), false);
    // The kind is fixed with const in each branch, which is what keeps the branches of oneOf
    // apart.
    EXPECT_EQ(b.at("properties").at("kind"), (Value{{"type", "string"}, {"const", required[i].first}}));
    EXPECT_EQ(b.at("required"), required[i].second) << required[i].first;
  }
  const Value& move = branches[4].at("properties");
  // The index has no default, which matches the reader's refusal of a move_tab without it.
  EXPECT_EQ(move.at("index"), (Value{{"type", "integer"}, {"format", "uint"}, {"minimum", 0}}));
  EXPECT_EQ(move.at("create_window"), (Value{{"type", "boolean"}, {"default", false}}));
  EXPECT_EQ(move.at("tear_off"), (Value{{"type", "boolean"},
                                        {"default", false},
                                        {"description", "A tab dragged outside the workspace windows."}}));
  // The type admits null for target_pane, while the two flags above are plain booleans; the reader
  // accepts and refuses null in the same way.
  EXPECT_EQ(move.at("target_pane"), (Value{{"type", {"string", "null"}}, {"default", nullptr}}));
  const Value& select = branches[5].at("properties");
  EXPECT_EQ(select.at("right_tab_ids"),
            (Value{{"type", {"array", "null"}}, {"items", {{"type", "string"}}}, {"default", nullptr}}));
  const Value& create = branches[1].at("properties").at("view");
  EXPECT_EQ(create.at("description"), "Initialize a window and its view in the same workspace revision.");
  EXPECT_EQ(create.at("default"), nullptr);
  EXPECT_EQ(create.at("anyOf").size(), 2u);
  // The first choice must equal the view of update_view, so both operations describe one and the
  // same view type. Only create_window wraps it in an anyOf and gives it a null default.
  EXPECT_EQ(create.at("anyOf")[0], branches[6].at("properties").at("view"));
  EXPECT_EQ(branches[2].at("properties").size(), 2u);
}

// A record that holds an operation, as an agent's workspace edit does.
struct Edit {
  std::string instance_id;
  std::uint64_t expected_revision = 0;
  WorkspaceOperation operation;
  // A friend defined inside the class is found through the tag's template argument, so the json
  // functions can reach it without a declaration outside. The fields are listed in the order of
  // the members.
  friend constexpr auto json_record(json::tag<Edit>) {
    return json::record<Edit>("Edit", json::field("instance_id", &Edit::instance_id),
                              json::field("expected_revision", &Edit::expected_revision),
                              json::field("operation", &Edit::operation));
  }
};

TEST(WorkspaceOperation, IsANamedDefinitionInsideOtherRecords) {
  auto edit = json::read<Edit>(parsed(R"({"instance_id":"i","expected_revision":2,"operation":["show_window","w"]})"));
  ASSERT_TRUE(edit) << edit.error();
  // The operation came in as an array but is written as an object with its kind, so the positional
  // form does not survive a round trip.
  EXPECT_EQ(json::to_value(*edit)["operation"], (Value{{"kind", "show_window"}, {"window_id", "w"}}));
  // The expected part names the operation type and not Edit, because the outer record was sound
  // and the fault lies in its member.
  EXPECT_EQ(json::read<Edit>(parsed(R"({"instance_id":"i","expected_revision":2,"operation":7})")).error(),
            "invalid type: integer `7`, expected internally tagged enum WorkspaceOperation");
  json::SchemaGenerator gen;
  const Value root = json::root_schema<Edit>(gen);
  EXPECT_EQ(root["properties"]["operation"], (Value{{"$ref", "#/$defs/WorkspaceOperation"}}));
  // The view types are used inside the operation and not by Edit itself, yet their definitions
  // must also stand in the root's $defs, where references look for them.
  for (const char* name : {"WorkspaceOperation", "WindowView", "FilePaneLocation"})
    EXPECT_TRUE(root["$defs"].contains(name)) << name << " " << root.dump();
}

}  // namespace
}  // namespace tarno::protocol::workspace
