// Group names, the flat group changes, the order row and the split of
// legacy terminal groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/storage/groups_impl.hpp"
#include "raw_sqlite.hpp"
#include "tarno/core/storage/groups.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

using tarno::core::testing::stored_text;

using tarno::core::storage::Store;
using tarno::core::storage::groups::Scope;
using tarno::json::Value;
using Names = std::vector<std::string>;

// Seeds a store with the cases that group names have to handle: groups known from a record, from a
// member or from both, a member without a group, one whose group is not a string, a record with an
// empty id, and the order row. The tests then change groups and compare the stored text byte for
// byte.
class Groups : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(db);
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
    // Member records keep their own member order, which the group changes must not disturb.
    ASSERT_TRUE(store->put_text("hosts", "h1", R"({"id":"h1","name":"Web","group":"Prod","port":22})"));
    ASSERT_TRUE(store->put_text("hosts", "h2", R"({"id":"h2","name":"Db","group":"Prod/db"})"));
    ASSERT_TRUE(store->put_text("hosts", "h3", R"({"id":"h3","name":"Lab","group":""})"));
    // A group that is no string must neither break a listing nor show up in it as a name.
    ASSERT_TRUE(store->put_text("hosts", "h4", R"({"id":"h4","name":"Odd","group":7})"));
    ASSERT_TRUE(store->put_text("serial_profiles", "s1", R"({"name":"Console","group":"Bench"})"));
    ASSERT_TRUE(store->put_text("redis_profiles", "r1", R"({"name":"Cache","group":"Data"})"));
    ASSERT_TRUE(store->put("groups", "Prod", Value{{"timeout", 30}}));
    ASSERT_TRUE(store->put("groups", "Empty", Value::object()));
    ASSERT_TRUE(store->put("groups", "", Value::object()));
    ASSERT_TRUE(store->put("groups", "group_order", Value{{"", {"group:Prod"}}}));
    ASSERT_TRUE(store->put("database_groups", "Archive", Value::object()));
  }
  tarno::testing::TempDir dir;
  std::filesystem::path db = dir / "tarno.sqlite";
  std::optional<Store> store;
};

TEST_F(Groups, NamesJoinMemberGroupsAndRecordsButNotTheOrderRow) {
  // Bench and Prod/db come from members alone, Empty from its record alone, and Prod from both but
  // is listed once. Left out are the empty group of h3, the number of h4, the record with the
  // empty id and group_order.
  EXPECT_EQ(*store->group_names(Scope::terminal), (Names{"Bench", "Empty", "Prod", "Prod/db"}));
  EXPECT_EQ(*store->group_names(Scope::database), (Names{"Archive", "Data"}));
}

TEST_F(Groups, OrderRowReadsAsAMap) {
  auto order = store->group_order(Scope::terminal);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->at(""), Names{"group:Prod"});
  // Without an order row the result is an empty map, not an error.
  EXPECT_TRUE(store->group_order(Scope::database)->empty());
  // A row that exists but does not map names to lists fails the read, so damaged data is not taken
  // for a missing order.
  ASSERT_TRUE(store->put("database_groups", "group_order", Value{{"a", 1}}));
  EXPECT_FALSE(store->group_order(Scope::database));
}

TEST_F(Groups, RenameMovesMembersAndKeepsTheRecordData) {
  const std::uint64_t revision = store->configuration_revision();
  ASSERT_TRUE(store->change_group(Scope::terminal, "Prod", "Live"));
  // The member and the group's record change together and count as one revision.
  EXPECT_EQ(store->configuration_revision(), revision + 1);
  // The port still stands behind the group, so the row was not rebuilt with sorted keys.
  EXPECT_EQ(stored_text(db, "hosts", "h1"), R"({"id":"h1","name":"Web","group":"Live","port":22})");
  // Only the exact name moves.
  EXPECT_EQ(stored_text(db, "hosts", "h2"), R"({"id":"h2","name":"Db","group":"Prod/db"})");
  // The options move to the new name with the record instead of starting empty.
  EXPECT_EQ(stored_text(db, "groups", "Live"), R"({"timeout":30})");
  EXPECT_EQ(stored_text(db, "groups", "Prod"), "<none>");
  EXPECT_EQ(*store->group_names(Scope::terminal), (Names{"Bench", "Empty", "Live", "Prod/db"}));
}

TEST_F(Groups, CreateAndDelete) {
  // No old name means create: the group gets an empty record, so it is listed before it has a
  // member.
  ASSERT_TRUE(store->change_group(Scope::database, std::nullopt, "Reports"));
  EXPECT_EQ(stored_text(db, "database_groups", "Reports"), "{}");
  // An empty new name means delete. Members stay and get an empty group.
  ASSERT_TRUE(store->change_group(Scope::terminal, "Bench", ""));
  EXPECT_EQ(stored_text(db, "serial_profiles", "s1"), R"({"name":"Console","group":""})");
  // A group known only from its members leaves no record behind either.
  EXPECT_EQ(stored_text(db, "groups", "Bench"), "<none>");
  ASSERT_TRUE(store->change_group(Scope::terminal, "Empty", ""));
  EXPECT_EQ(*store->group_names(Scope::terminal), (Names{"Prod", "Prod/db"}));
}

TEST_F(Groups, RefusalsChangeNothing) {
  struct Case {
    Scope scope;
    std::optional<std::string_view> old_name;
    std::string_view new_name;
    const char* code;
    const char* message;
  };
  // The old name is matched exactly, so Prod with spaces around it is not found, and the empty
  // name is no group although a record with an empty id exists. A name counts as taken even if
  // only a member uses it, like Bench and Data. The scopes are separate: Prod exists for terminals
  // but not for databases.
  const Case cases[] = {
      {Scope::terminal, "Missing", "X", "group_not_found", "Group no longer exists."},
      {Scope::terminal, "  Prod  ", "X", "group_not_found", "Group no longer exists."},
      {Scope::terminal, "", "X", "group_not_found", "Group no longer exists."},
      {Scope::terminal, "Prod", "Empty", "group_exists", "A group with this name already exists."},
      {Scope::terminal, std::nullopt, "Bench", "group_exists", "A group with this name already exists."},
      {Scope::terminal, std::nullopt, "group_order", "group_exists", "A group with this name already exists."},
      {Scope::database, "Prod", "X", "group_not_found", "Group no longer exists."},
      {Scope::database, std::nullopt, "Data", "group_exists", "A group with this name already exists."},
  };
  for (const auto& c : cases) {
    const std::uint64_t revision = store->configuration_revision();
    auto refused = store->change_group(c.scope, c.old_name, c.new_name);
    ASSERT_FALSE(refused) << c.new_name;
    // Only a refusal meant for the client has an RPC error behind it; the pointer is checked first
    // because the lines below read through it.
    const auto* rpc = refused.error().rpc_error();
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->code, c.code);
    EXPECT_EQ(rpc->message, c.message);
    // A refusal must not raise the revision, or a reader that watches it would see a change where
    // there was none.
    EXPECT_EQ(store->configuration_revision(), revision);
  }
  EXPECT_EQ(stored_text(db, "hosts", "h1"), R"({"id":"h1","name":"Web","group":"Prod","port":22})");
  EXPECT_EQ(stored_text(db, "groups", "group_order"), R"({"":["group:Prod"]})");
}

TEST_F(Groups, RenamingToItselfChangesNothing) {
  const std::uint64_t revision = store->configuration_revision();
  ASSERT_TRUE(store->change_group(Scope::terminal, "Prod", "Prod"));
  // The call succeeds but writes nothing, which the unchanged revision proves.
  EXPECT_EQ(store->configuration_revision(), revision);
}

TEST_F(Groups, CreatingPastTheLimitIsRefused) {
  std::vector<std::pair<std::string, Value>> many;
  // With Prod, Empty, the empty id and the order row: 256 rows.
  for (int i = 0; i < 252; ++i) many.emplace_back("g" + std::to_string(i), Value::object());
  // 252 new rows and the 4 from the setup make exactly 256, so the limit itself is still accepted
  // and the next group is the first to go past it.
  ASSERT_TRUE(store->put_many<Value>("groups", many));
  auto refused = store->change_group(Scope::terminal, std::nullopt, "One too many");
  ASSERT_FALSE(refused);
  // The limit counts rows, so the record with the empty id and the order row use up places
  // although neither is listed as a group.
  EXPECT_EQ(refused.error().message(), "The configuration collection exceeds 256 items");
  EXPECT_EQ(*store->count("groups"), 256u);
}

// Each group stands for one case of the split: Shared is used on both sides, Dbs only by a
// database profile, Tuned has options, Hosts is used only by a host. Hostsx merely begins with the
// letters of Hosts and must not be taken for a folder below it.
TEST(LegacyGroups, SplitFilesDatabaseGroupsAndDropsUnusedTerminalRecords) {
  tarno::testing::TempDir dir;
  const auto db = dir / "tarno.sqlite";
  auto store = Store::open(db);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->put_text("groups", "Shared", "{}"));
  ASSERT_TRUE(store->put_text("groups", "Dbs", "{}"));
  ASSERT_TRUE(store->put_text("groups", "Tuned", R"({"timeout":5})"));
  ASSERT_TRUE(store->put_text("groups", "Hosts", "{}"));
  ASSERT_TRUE(store->put_text("groups", "group_order", R"({"":[]})"));
  // Dbs already has a record on the database side, which the split must leave as it is instead of
  // replacing it with an empty one.
  ASSERT_TRUE(store->put_text("database_groups", "Dbs", R"({"kept":true})"));
  ASSERT_TRUE(store->put_text("hosts", "h", R"({"group":"Shared/web"})"));
  ASSERT_TRUE(store->put_text("redis_profiles", "r", R"({"group":"Shared"})"));
  ASSERT_TRUE(store->put_text("database_profiles", "d", R"({"group":"Dbs/reports"})"));
  ASSERT_TRUE(store->put_text("database_profiles", "t", R"({"group":"Tuned"})"));
  ASSERT_TRUE(store->put_text("hosts", "x", R"({"group":"Hosts"})"));
  ASSERT_TRUE(store->put_text("redis_profiles", "y", R"({"group":"Hostsx"})"));

  // The split runs on a raw connection inside a transaction that its caller opens and commits, so
  // this test does both. Without SQLITE_OPEN_CREATE the file has to exist, and opening the store
  // above has made it.
  auto connection = tarno::core::storage::sqlite::Connection::open(db, SQLITE_OPEN_READWRITE, 3000);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->exec("BEGIN"));
  auto split = tarno::core::storage::groups::split_legacy_groups(*connection);
  ASSERT_TRUE(split) << split.error().message();
  // Until the commit, other connections still see the old rows, so the checks below have to come
  // after it.
  ASSERT_TRUE(connection->exec("COMMIT"));

  // Names used by profiles are listed with or without a record, such as Dbs/reports and Hostsx.
  EXPECT_EQ(*store->group_names(Scope::database), (Names{"Dbs", "Dbs/reports", "Hostsx", "Shared", "Tuned"}));
  EXPECT_EQ(stored_text(db, "database_groups", "Dbs"), R"({"kept":true})");
  EXPECT_EQ(stored_text(db, "database_groups", "Shared"), "{}");
  // No database profile uses Hosts or a path below it, so it gets no record here. Comparing bare
  // prefixes would have matched Hostsx.
  EXPECT_EQ(stored_text(db, "database_groups", "Hosts"), "<none>");
  EXPECT_EQ(stored_text(db, "database_groups", "group_order"), "<none>");
  // Shared is still used by a host below it; Tuned holds options; Dbs is gone from the terminal tree.
  EXPECT_EQ(stored_text(db, "groups", "Shared"), "{}");
  EXPECT_EQ(stored_text(db, "groups", "Tuned"), R"({"timeout":5})");
  // The terminal record goes because it is empty and no host or serial profile is in Dbs or below
  // it.
  EXPECT_EQ(stored_text(db, "groups", "Dbs"), "<none>");
  EXPECT_EQ(stored_text(db, "groups", "Hosts"), "{}");
  EXPECT_EQ(stored_text(db, "groups", "group_order"), R"({"":[]})");
}

TEST(GroupNames, NormalizeTrimsAndRefuses) {
  using tarno::core::storage::groups::normalize_name;
  EXPECT_EQ(normalize_name("  Prod  "), "Prod");
  // Trimming covers Unicode spaces too: the ideographic space in front and the no-break space
  // behind.
  EXPECT_EQ(normalize_name("\u3000Prod\u00a0"), "Prod");
  EXPECT_EQ(normalize_name(std::string(256, 'a')), std::string(256, 'a'));
  // The limit of 256 bytes applies to the trimmed name: 259 bytes go in and 256 remain.
  EXPECT_EQ(normalize_name(std::string(256, 'a') + "   "), std::string(256, 'a'));
  EXPECT_FALSE(normalize_name(std::string(257, 'a')));
  EXPECT_FALSE(normalize_name(""));
  EXPECT_FALSE(normalize_name("   "));
  EXPECT_FALSE(normalize_name("a\tb"));
  // A trailing newline is refused, not trimmed like a space, so control characters are looked for
  // in the name as it was given.
  EXPECT_FALSE(normalize_name("Prod\n"));
  // U+0085 is a control character outside ASCII and takes two bytes in UTF-8, so a check of single
  // bytes below 0x20 would miss it.
  EXPECT_FALSE(normalize_name("a\u0085b"));
  EXPECT_FALSE(normalize_name("a\x7f"));
  // Serial profiles get a prefix and hosts keep the bare id, so a host and a serial profile that
  // are both called x have different keys in the terminal tree.
  EXPECT_EQ(tarno::core::storage::groups::member_key("serial_profiles", "x"), "serial:x");
  EXPECT_EQ(tarno::core::storage::groups::member_key("hosts", "x"), "x");
}

}  // namespace
