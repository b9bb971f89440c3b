// The group tree: reading its edits, each action on a tree in memory, and the
// store's tree edit with its inheritance confirmation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raw_sqlite.hpp"
#include "tarno/core/storage/groups/tree.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

using tarno::core::testing::stored_text;

using namespace tarno::core::storage::groups::tree;
using tarno::core::storage::Store;
using tarno::core::storage::groups::Scope;
using tarno::json::Value;
using Names = std::vector<std::string>;

// Meant for literals that are known to be valid JSON: the result is unwrapped without a check.
Value parse(const char* text) { return tarno::json::parse(text).value(); }

TEST(TreeEditReader, ReadsEachVariantAndRefusesInReadingOrder) {
  struct Case {
    const char* json;
    const char* error;  // empty: accepted
  };
  // A numeric op is an index into create, rename, delete, move, so 2 means delete and 4 is out of
  // range. Fields that the chosen op does not use are ignored whatever their type: rename accepts
  // a parent of 5 and create a null siblings, while move refuses that null. The reading order
  // shows where an edit has two faults: a missing parent is named before a missing name, and a bad
  // confirm_inheritance before an unknown op.
  const Case cases[] = {
      {R"({"op":"delete","path":"a"})", ""},
      {R"({"op":2,"path":"a"})", ""},
      {R"({"op":"move","node":"group:a","parent":"b"})", ""},
      {R"({"op":"rename","path":"a","name":"b","parent":5,"other":[1]})", ""},
      {R"({"op":"create","parent":"","name":"x","siblings":null})", ""},
      {R"({"confirm_inheritance":null,"scope":null,"op":"delete","path":"a"})", ""},
      {R"({"path":"a"})", "missing field `op`"},
      {R"({"op":"Delete","path":"a"})",
       "unknown variant `Delete`, expected one of `create`, `rename`, `delete`, `move`"},
      {R"({"op":4,"path":"a"})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"op":null,"path":"a"})", "invalid type: null, expected variant identifier"},
      {R"({"op":-1,"path":"a"})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"op":"create","parent":"x"})", "missing field `name`"},
      {R"({"op":"create"})", "missing field `parent`"},
      {R"({"op":"move","node":"a","parent":"b","siblings":null})", "invalid type: null, expected a sequence"},
      {R"({"op":"move","node":"a","parent":"b","siblings":["x",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"op":"delete","path":null})", "invalid type: null, expected a string"},
      {R"({"confirm_inheritance":7,"op":"nothing"})", "invalid type: integer `7`, expected a string"},
      {R"([{"op":"delete","path":"a"}])", "invalid type: sequence, expected struct TreeEdit"},
  };
  for (const auto& c : cases) {
    auto edit = read_edit(parse(c.json));
    if (c.error[0] == '\0') {
      EXPECT_TRUE(edit) << c.json << ": " << edit.error();
    } else {
      ASSERT_FALSE(edit) << c.json;
      EXPECT_EQ(edit.error(), c.error) << c.json;
    }
  }
  // The accepted cases above check only that reading succeeds; this one checks where each value
  // lands. A position that is left out stays unset, and siblings left out read as an empty list.
  auto move =
      read_edit(parse(R"({"op":"move","node":"entry:h","parent":"b","before":"group:x","confirm_inheritance":"c"})"));
  ASSERT_TRUE(move);
  EXPECT_EQ(move->confirm_inheritance, "c");
  EXPECT_EQ(move->action.op, TreeAction::Op::move);
  EXPECT_EQ(move->action.node, "entry:h");
  EXPECT_EQ(move->action.before, "group:x");
  EXPECT_FALSE(move->action.after);
  EXPECT_TRUE(move->action.siblings.empty());
}

// prod, prod/web (implicit, from its member), lab; hosts a, b in prod/web and c at the top.
GroupTree sample() {
  // Only prod and lab have records. prod/web exists through its members a and b alone, so the
  // tests below also cover folders that no record stands for.
  Folders folders{{"prod", Value{{"timeout", 30}}}, {"lab", Value::object()}};
  // prod/web has no order list of its own. Top-level items stand under the empty path.
  Order order{{"", {"group:prod", "group:lab", "entry:c"}}, {"prod", {"group:prod/web"}}};
  Members members{{"a", {"prod/web", "A"}}, {"b", {"prod/web", "B"}}, {"c", {"", "C"}}};
  return GroupTree(folders, order, members);
}

TreeAction action(const char* json) { return read_action(parse(json)).value(); }

TEST(GroupTree, CreateAddsAnEmptyFolder) {
  GroupTree tree = sample();
  // The spaces around the name are trimmed before the path is built, and the new folder goes to
  // the end of its parent's order.
  ASSERT_TRUE(tree.apply(action(R"({"op":"create","parent":"prod","name":"  db  "})")));
  EXPECT_EQ(tree.folders().at("prod/db"), Value::object());
  EXPECT_EQ(tree.order().at("prod"), (Names{"group:prod/web", "group:prod/db"}));
  ASSERT_TRUE(tree.apply(action(R"({"op":"create","parent":"","name":"new"})")));
  EXPECT_TRUE(tree.exists("new"));
}

TEST(GroupTree, RenameCarriesSubfoldersMembersAndOrder) {
  GroupTree tree = sample();
  // One rename has to rewrite each place that spells the old path: the record, the order list's
  // key, the entries in the lists, and the groups of members further down. For example prod/web
  // becomes live/web, though it has no record.
  ASSERT_TRUE(tree.apply(action(R"({"op":"rename","path":"prod","name":"live"})")));
  EXPECT_FALSE(tree.exists("prod"));
  EXPECT_EQ(tree.folders().at("live"), (Value{{"timeout", 30}}));
  EXPECT_EQ(tree.members().at("a").group, "live/web");
  // The renamed folder keeps its place in front of lab instead of moving to the end.
  EXPECT_EQ(tree.order().at(""), (Names{"group:live", "group:lab", "entry:c"}));
  EXPECT_EQ(tree.order().at("live"), Names{"group:live/web"});
  // The map goes from old full path to new full path and includes subfolders, not just the folder
  // that was named in the edit.
  EXPECT_EQ(tree.renamed().at("prod/web"), "live/web");
}

TEST(GroupTree, DeleteMovesMembersToTheParent) {
  GroupTree tree = sample();
  // The delete takes the subfolder prod/web along. Its members a and b do not stop at prod, which
  // goes too, but land in prod's parent, the top level.
  ASSERT_TRUE(tree.apply(action(R"({"op":"delete","path":"prod"})")));
  EXPECT_FALSE(tree.exists("prod"));
  EXPECT_FALSE(tree.exists("prod/web"));
  EXPECT_EQ(tree.members().at("a").group, "");
  EXPECT_EQ(tree.order().count("prod"), 0u);
  // Taking out group:prod leaves lab and c in their old order, and the two freed members are added
  // behind them.
  EXPECT_EQ(tree.order().at(""), (Names{"group:lab", "entry:c", "entry:a", "entry:b"}));
}

TEST(GroupTree, MoveAFolderAndAnEntry) {
  GroupTree tree = sample();
  // The folder keeps its last segment and takes the new parent in front: prod/web under lab is
  // lab/web. `from` names the parent it is expected to be in now.
  ASSERT_TRUE(tree.apply(action(R"({"op":"move","node":"group:prod/web","parent":"lab","from":"prod"})")));
  EXPECT_EQ(tree.members().at("b").group, "lab/web");
  EXPECT_EQ(tree.order().at("lab"), Names{"group:lab/web"});
  // The list of the old parent stays, empty, unlike the list of a deleted folder, which is
  // removed.
  EXPECT_TRUE(tree.order().at("prod").empty());

  // Asks for the entry in front of a folder, which the ordering rule does not allow, so the move
  // succeeds but the entry ends up behind it.
  ASSERT_TRUE(tree.apply(action(R"({"op":"move","node":"entry:c","parent":"lab","before":"group:lab/web"})")));
  EXPECT_EQ(tree.members().at("c").group, "lab");
  // Folders stay before members whatever the client asked.
  EXPECT_EQ(tree.order().at("lab"), (Names{"group:lab/web", "entry:c"}));
  // c has left the top-level list as well, so a moved entry is listed in one folder only.
  EXPECT_EQ(tree.order().at(""), (Names{"group:prod", "group:lab"}));

  // A move within the same parent is a plain reorder. The siblings list may name things that do
  // not exist: entry:nobody is dropped, and prod is placed after lab.
  ASSERT_TRUE(tree.apply(action(
      R"({"op":"move","node":"group:prod","parent":"","siblings":["entry:nobody","group:lab","group:prod"],"after":"group:lab"})")));
  EXPECT_EQ(tree.order().at(""), (Names{"group:lab", "group:prod"}));
}

TEST(GroupTree, RefusalsLeaveTheTreeAsItWas) {
  struct Case {
    const char* json;
    const char* code;
    const char* message;
  };
  // prod/web counts as taken although only its members make it exist. A folder cannot move into
  // itself or below itself, and a node needs its `group:` or `entry:` prefix. `from` must be the
  // direct parent: a sits in prod/web, so prod is refused as if the group were gone.
  const Case cases[] = {
      {R"({"op":"create","parent":"nowhere","name":"x"})", "group_not_found", "Group no longer exists."},
      {R"({"op":"create","parent":"","name":"prod"})", "group_exists", "A group with this name already exists."},
      {R"({"op":"create","parent":"prod","name":"web"})", "group_exists", "A group with this name already exists."},
      {R"({"op":"create","parent":"","name":"  "})", "invalid_input",
       "Use a nonempty group name of up to 256 bytes without control characters."},
      {R"({"op":"create","parent":"","name":"a/b"})", "invalid_input",
       "Use a nonempty group name of up to 256 bytes without control characters."},
      {R"({"op":"rename","path":"nowhere","name":"x"})", "group_not_found", "Group no longer exists."},
      {R"({"op":"rename","path":"","name":"x"})", "group_not_found", "Group no longer exists."},
      {R"({"op":"rename","path":"prod","name":"lab"})", "group_exists", "A group with this name already exists."},
      {R"({"op":"delete","path":"nowhere"})", "group_not_found", "Group no longer exists."},
      {R"({"op":"move","node":"group:prod","parent":"prod/web"})", "invalid_input",
       "Choose a different destination folder."},
      {R"({"op":"move","node":"group:prod","parent":"prod"})", "invalid_input",
       "Choose a different destination folder."},
      {R"({"op":"move","node":"prod","parent":"lab"})", "invalid_input", "Choose a different destination folder."},
      {R"({"op":"move","node":"entry:zzz","parent":"lab"})", "group_not_found", "Group no longer exists."},
      {R"({"op":"move","node":"entry:a","parent":"gone"})", "group_not_found", "Group no longer exists."},
      {R"({"op":"move","node":"entry:a","parent":"lab","from":"prod"})", "group_not_found", "Group no longer exists."},
  };
  for (const auto& c : cases) {
    // Each case gets its own tree, so a change left behind by one refusal cannot hide or cause a
    // failure in the next.
    GroupTree tree = sample();
    auto refused = tree.apply(action(c.json));
    ASSERT_FALSE(refused) << c.json;
    EXPECT_EQ(refused.error().code, c.code) << c.json;
    EXPECT_EQ(refused.error().message, c.message) << c.json;
    // The refused tree is compared with a newly built one in all three parts, which would show an
    // edit that changed something before it found the fault.
    const GroupTree fresh = sample();
    EXPECT_EQ(tree.folders(), fresh.folders()) << c.json;
    EXPECT_EQ(tree.order(), fresh.order()) << c.json;
    EXPECT_EQ(tree.members(), fresh.members()) << c.json;
  }
}

TEST(GroupTree, APathPastTheNameLimitIsRefused) {
  // Both names fit the limit of 256 bytes by themselves. The joined path does not: 200 + 1 for the
  // slash + 60 = 261.
  const std::string long_name(200, 'x');
  GroupTree tree(Folders{{long_name, Value::object()}}, {}, {});
  TreeAction create;
  create.op = TreeAction::Op::create;
  create.parent = long_name;
  create.name = std::string(60, 'y');
  auto refused = tree.apply(create);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_input");
}

// ---- The store's edit ----

class StoreTreeEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(db);
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
    // The two folders differ so that a move shows both kinds of change: timeout is set in both
    // with different values, compression only in fast. h1 inherits everything, while h2 sets its
    // own timeout of 9.
    ASSERT_TRUE(store->put_text("groups", "fast", R"({"timeout":5,"compression":true})"));
    ASSERT_TRUE(store->put_text("groups", "slow", R"({"timeout":120})"));
    ASSERT_TRUE(store->put_text("hosts", "h1", R"({"id":"h1","name":"One","group":"fast","options":{}})"));
    ASSERT_TRUE(store->put_text("hosts", "h2", R"({"id":"h2","name":"Two","group":"fast","options":{"timeout":9}})"));
    ASSERT_TRUE(store->put_text("serial_profiles", "s1", R"({"name":"Tty","group":"fast"})"));
  }
  TreeEdit edit(const char* json) { return read_edit(parse(json)).value(); }

  tarno::testing::TempDir dir;
  // The order of these members matters: the path is built from dir, and the store, declared last,
  // is destroyed first, before the directory it lives in.
  std::filesystem::path db = dir / "tarno.sqlite";
  std::optional<Store> store;
  // The fallback below the folders: an option that neither the host nor its folder sets comes from
  // here. There is no compression key, so losing the folder's value leaves null.
  const Value settings{{"timeout", 15}, {"keepalive", 60}, {"keepalive_max", 3}};
};

TEST_F(StoreTreeEdit, AMoveThatChangesInheritedOptionsWaitsForItsConfirmation) {
  // Read after the setup has written its rows, so that later differences come from the tree edits
  // alone.
  const std::uint64_t revision = store->configuration_revision();
  auto preview =
      store->edit_group_tree(Scope::terminal, edit(R"({"op":"move","node":"entry:h1","parent":"slow"})"), settings);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ((*preview)["applied"], false);
  EXPECT_EQ((*preview)["affected"], 1);
  // compression goes to null because neither slow nor the settings have it; timeout goes from
  // fast's 5 to slow's 120. The fields come sorted by key.
  EXPECT_EQ((*preview)["inheritance"], parse(R"([{"id":"h1","name":"One","fields":[
                {"key":"compression","before":true,"after":null},
                {"key":"timeout","before":5,"after":120}]}])"));
  const std::string confirmation = (*preview)["confirmation"].get<std::string>();
  EXPECT_EQ(confirmation.size(), 64u);
  // A preview is a successful call that writes nothing: neither the revision nor the host's row
  // has moved.
  EXPECT_EQ(store->configuration_revision(), revision);
  EXPECT_EQ(stored_text(db, "hosts", "h1"), R"({"id":"h1","name":"One","group":"fast","options":{}})");

  // A wrong confirmation is a new preview.
  auto wrong = store->edit_group_tree(
      Scope::terminal, edit(R"({"op":"move","node":"entry:h1","parent":"slow","confirm_inheritance":"abc"})"),
      settings);
  ASSERT_TRUE(wrong);
  EXPECT_EQ((*wrong)["applied"], false);
  // The same edit on unchanged data gives the same confirmation, so a client may preview again and
  // still use the first one.
  EXPECT_EQ((*wrong)["confirmation"], confirmation);

  TreeEdit confirmed = edit(R"({"op":"move","node":"entry:h1","parent":"slow"})");
  // The confirmation is the only difference from the first call, so it alone turns the preview
  // into a write.
  confirmed.confirm_inheritance = confirmation;
  auto applied = store->edit_group_tree(Scope::terminal, confirmed, settings);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, parse(R"({"applied":true})"));
  // The host's row and the order row both change, yet the revision rises by one: it counts the
  // edit, not the rows.
  EXPECT_EQ(store->configuration_revision(), revision + 1);
  EXPECT_EQ(stored_text(db, "hosts", "h1"), R"({"id":"h1","name":"One","group":"slow","options":{}})");
  // There was no order row before. The edit creates one with a list for the destination only;
  // fast, which never had a list, gets none.
  EXPECT_EQ(stored_text(db, "groups", "group_order"), R"({"slow":["entry:h1"]})");
}

TEST_F(StoreTreeEdit, OptionsAHostSetsItselfAreNoChange) {
  // h2 sets its own timeout; only the compression key changes for it.
  auto preview = store->edit_group_tree(Scope::terminal, edit(R"({"op":"delete","path":"fast"})"), settings);
  ASSERT_TRUE(preview);
  // Both hosts lose something when fast is deleted. The serial profile s1 is in fast as well but
  // is not counted, since the preview covers hosts.
  EXPECT_EQ((*preview)["affected"], 2);
  const Value& hosts = (*preview)["inheritance"];
  ASSERT_EQ(hosts.size(), 2u);
  // At the top level no folder supplies a timeout, so h1 falls back from 5 to the 15 of the
  // settings.
  EXPECT_EQ(hosts[0]["fields"],
            parse(R"([{"key":"compression","before":true,"after":null},{"key":"timeout","before":5,"after":15}])"));
  // The timeout is missing for h2 because its own 9 applies before and after the edit.
  EXPECT_EQ(hosts[1]["fields"], parse(R"([{"key":"compression","before":true,"after":null}])"));
}

TEST_F(StoreTreeEdit, RenameAndCreateNeedNoConfirmation) {
  // The options travel with the folder, so what its members inherit stays the same and the edit is
  // applied at once.
  auto renamed =
      store->edit_group_tree(Scope::terminal, edit(R"({"op":"rename","path":"fast","name":"quick"})"), settings);
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ((*renamed)["applied"], true);
  // The folder's record is written anew with its keys sorted: it was stored with timeout first.
  EXPECT_EQ(stored_text(db, "groups", "quick"), R"({"compression":true,"timeout":5})");
  EXPECT_EQ(stored_text(db, "groups", "fast"), "<none>");
  EXPECT_EQ(stored_text(db, "serial_profiles", "s1"), R"({"name":"Tty","group":"quick"})");
  // Member rows keep the order of their keys; only the value of group is replaced.
  EXPECT_EQ(stored_text(db, "hosts", "h2"), R"({"id":"h2","name":"Two","group":"quick","options":{"timeout":9}})");

  auto created =
      store->edit_group_tree(Scope::terminal, edit(R"({"op":"create","parent":"quick","name":"inner"})"), settings);
  ASSERT_TRUE(created);
  EXPECT_EQ(stored_text(db, "groups", "quick/inner"), "{}");
  EXPECT_EQ(*store->group_names(Scope::terminal), (Names{"quick", "quick/inner", "slow"}));
}

TEST_F(StoreTreeEdit, TheOrderRowIsNoFolder) {
  ASSERT_TRUE(store->put_text("groups", "group_order", R"({"":["group:slow","group:fast"]})"));
  // The order is kept as a row beside the folders, under the id group_order. A folder of that name
  // would overwrite it, so the name is reported as taken.
  auto refused =
      store->edit_group_tree(Scope::terminal, edit(R"({"op":"create","parent":"","name":"group_order"})"), settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rpc_error()->code, "group_exists");
  // Seen as a folder to delete, the same id does not exist. The two refusals together keep the row
  // out of reach of tree edits, as the unchanged text below shows.
  auto missing = store->edit_group_tree(Scope::terminal, edit(R"({"op":"delete","path":"group_order"})"), settings);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rpc_error()->code, "group_not_found");
  EXPECT_EQ(stored_text(db, "groups", "group_order"), R"({"":["group:slow","group:fast"]})");
}

TEST_F(StoreTreeEdit, DatabaseScopeMovesProfilesWithoutPreview) {
  ASSERT_TRUE(store->put_text("database_groups", "a", "{}"));
  // Two collections share the database tree, so its entries carry a prefix, `redis:` or
  // `database:`, that tells profiles with equal ids apart.
  ASSERT_TRUE(store->put_text("redis_profiles", "r1", R"({"name":"Cache","group":"a"})"));
  ASSERT_TRUE(store->put_text("database_profiles", "d1", R"({"name":"Main","group":""})"));
  auto moved = store->edit_group_tree(Scope::database, edit(R"({"op":"move","node":"entry:database:d1","parent":"a"})"),
                                      settings);
  ASSERT_TRUE(moved) << moved.error().message();
  // Applied in the first call without a confirmation, although the settings are passed here too.
  EXPECT_EQ((*moved)["applied"], true);
  EXPECT_EQ(stored_text(db, "database_profiles", "d1"), R"({"name":"Main","group":"a"})");
  // Without a stored order the folder lists its members, the moved one last.
  EXPECT_EQ(stored_text(db, "database_groups", "group_order"), R"({"a":["entry:redis:r1","entry:database:d1"]})");
  EXPECT_EQ(*store->group_order(Scope::database), (Order{{"a", {"entry:redis:r1", "entry:database:d1"}}}));
}

}  // namespace
