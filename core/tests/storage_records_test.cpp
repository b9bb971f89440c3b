// Typed reads and writes of the generic records, collection limits and the
// configuration revision.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "raw_sqlite.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/protocol/localization.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

using tarno::core::testing::stored_text;

using tarno::core::storage::Marker;
using tarno::core::storage::Store;
using tarno::json::Value;
namespace fs = std::filesystem;

// The test record with two required fields: a stored object without `size` does not decode as an
// Item, which the listing test relies on.
struct Item {
  std::string name;
  std::uint32_t size = 0;

  // Compares name and size together, so one EXPECT_EQ on an Item checks the whole decoded record.
  friend bool operator==(const Item&, const Item&) = default;
  // A hidden friend, found by argument-dependent lookup through tag<Item>. The names given here
  // are the keys in the stored text, as in {"name":"second","size":2}.
  friend constexpr auto json_record(tarno::json::tag<Item>) {
    return tarno::json::record<Item>("Item", tarno::json::field("name", &Item::name),
                                     tarno::json::field("size", &Item::size));
  }
};

// Opens a second connection that lives for this one statement. Tests use it to plant or delete
// rows behind the Store object, so none of the Store's own checks or revision counting run for
// them.
void raw_exec(const fs::path& db, const std::string& sql) { tarno::core::testing::RawSqlite(db).exec(sql); }

// Gives each test a fresh database. Members are destroyed in reverse order, so the store goes
// before the directory that holds its file.
class Records : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies may dereference `store`
  // without a check.
  void SetUp() override {
    auto opened = Store::open(db);
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
  }

  // Fills a kind with `n` rows in one transaction.
  void fill(const std::string& kind, std::size_t n) {
    std::vector<std::pair<std::string, Value>> items;
    // Starting at 100000 keeps the ids equally long, so their byte order is also their numeric
    // order. fill(kind, 3) writes id100000, id100001 and id100002; the limit tests later replace
    // id100000 by name.
    for (std::size_t i = 0; i < n; ++i) items.emplace_back("id" + std::to_string(100000 + i), Value{{"name", "n"}});
    // A failed ASSERT returns from this helper only; the calling test goes on and fails at its own
    // checks.
    ASSERT_TRUE(store->put_many<Value>(kind, items));
  }

  tarno::testing::TempDir dir;
  // Initialized from `dir`, so it has to stay declared after it.
  fs::path db = dir / "tarno.sqlite";
  // Optional because opening can fail: the fixture is constructed empty and SetUp moves the opened
  // store in.
  std::optional<Store> store;
};

TEST_F(Records, GetFindsExactlyItsKindAndId) {
  ASSERT_TRUE(store->put("things", "Alpha", Item{"a", 1}));
  auto found = store->get<Item>("things", "Alpha");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (Item{"a", 1}));
  // The pairs differ from the stored row by the case of the id, the case of the kind, another kind
  // and an unknown id. Absence is not an error: the outer result succeeds and the optional inside
  // it is empty, hence the two separate checks.
  for (auto [kind, id] : {std::pair{"things", "alpha"}, std::pair{"Things", "Alpha"}, std::pair{"other", "Alpha"},
                          std::pair{"things", "missing"}}) {
    auto absent = store->get<Item>(kind, id);
    ASSERT_TRUE(absent) << absent.error().message();
    EXPECT_FALSE(absent->has_value()) << kind << "/" << id;
  }
}

TEST_F(Records, ListOrdersByTheBytesOfTheIds) {
  // Inserted out of order on purpose. By bytes, "B" comes before the lower-case letters, and "a10"
  // before "a9" because '1' is less than '9'; neither case folding nor numeric sorting would give
  // this list.
  for (const char* id : {"a9", "B", "a10"}) ASSERT_TRUE(store->put("things", id, Item{id, 0}));
  auto listed = store->list<Item>("things");
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& item : *listed) names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a10", "a9"}));
  // A kind with no rows lists as an empty success, not as an error.
  auto empty = store->list<Item>("nothing");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(Records, OneUnreadableRowFailsTheWholeListing) {
  ASSERT_TRUE(store->put("things", "1", Item{"one", 1}));
  // Written as a free Value, because an Item would always carry its size. The write succeeds,
  // since the shape is only checked when the row is read as an Item.
  ASSERT_TRUE(store->put("things", "2", Value{{"name", "two"}}));  // no size
  ASSERT_TRUE(store->put("things", "3", Item{"three", 3}));
  // The good rows 1 and 3 are not returned as a partial list; the error of the bad row takes their
  // place.
  auto listed = store->list<Item>("things");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "missing field `size`");
  // A read of a single row decodes that row alone, so the broken neighbour does not matter.
  auto first = store->get<Item>("things", "1");
  ASSERT_TRUE(first && *first);
}

TEST_F(Records, DecodingIsStrictAboutTheStoredText) {
  // Planted with raw SQL because these rows must hold exactly this content. Here a complete value
  // is followed by one more character, which fails the read instead of being ignored.
  raw_exec(db, "INSERT INTO metadata VALUES('t','trailing','{}x')");
  raw_exec(db, "INSERT INTO metadata VALUES('t','number',X'7B7D')");  // a blob, not text
  raw_exec(db, "INSERT INTO metadata VALUES('t','true','true')");
  raw_exec(db, "INSERT INTO metadata VALUES('t','null','null')");
  raw_exec(db, "INSERT INTO metadata VALUES('t','text','\"x\"')");
  EXPECT_FALSE(store->get<Value>("t", "trailing"));
  EXPECT_FALSE(store->get<Value>("t", "number"));

  // These checks look at whether the read succeeds, not at the value. Each stored value decodes
  // only as its own type: the string "x" is not a bool, `true` is not a string, and null is not a
  // bool but is a Marker.
  EXPECT_TRUE(store->get<bool>("t", "true"));
  EXPECT_FALSE(store->get<bool>("t", "text"));
  EXPECT_FALSE(store->get<bool>("t", "null"));
  EXPECT_TRUE(store->get<std::string>("t", "text"));
  EXPECT_FALSE(store->get<std::string>("t", "true"));
  EXPECT_TRUE(store->get<Marker>("t", "null"));
  auto not_unit = store->get<Marker>("t", "true");
  ASSERT_FALSE(not_unit);
  EXPECT_EQ(not_unit.error().message(), "invalid type: boolean `true`, expected unit");
}

TEST_F(Records, RecentPagesNewestFirst) {
  // Each record's value equals its id, so the page contents show directly which rows were picked.
  for (const char* id : {"01", "02", "03", "04", "05"}) ASSERT_TRUE(store->put("audit", id, std::string(id)));
  struct Case {
    std::uint64_t limit, offset;
    std::vector<std::string> want;
  };
  // The offset counts from the newest row. {2, 4} skips 05, 04, 03 and 02 and has only 01 left; an
  // offset at or past the five rows gives an empty page, not an error, and so does a limit of
  // zero.
  const Case cases[] = {
      {2, 0, {"05", "04"}}, {2, 4, {"01"}}, {2, 5, {}}, {9, 7, {}}, {0, 0, {}}, {10, 0, {"05", "04", "03", "02", "01"}},
  };
  for (const auto& c : cases) {
    auto page = store->recent<std::string>("audit", c.limit, c.offset);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(*page, c.want) << c.limit << "/" << c.offset;
  }
  // This is 2^63, one more than a signed 64-bit integer can hold. Such an offset or limit is
  // refused rather than wrapped to a negative number, which SQLite would take as no limit at all
  // in a LIMIT clause.
  auto too_far = store->recent<std::string>("audit", 2, 9'223'372'036'854'775'808ull);
  ASSERT_FALSE(too_far);
  EXPECT_EQ(too_far.error().message(), "out of range integral type conversion attempted");
  EXPECT_FALSE(store->recent<std::string>("audit", 9'223'372'036'854'775'808ull, 0));
}

TEST_F(Records, PutReplacesInPlaceAndWritesCompactText) {
  ASSERT_TRUE(store->put("things", "x", Item{"first", 1}));
  ASSERT_TRUE(store->put("things", "x", Item{"second", 2}));
  // The second put overwrote the first row, so the count stays at one and only the second text is
  // left.
  EXPECT_EQ(*store->count("things"), 1u);
  EXPECT_EQ(stored_text(db, "things", "x"), R"({"name":"second","size":2})");

  ASSERT_TRUE(store->put("t", "quote", std::string("say \"hi\"/\n")));
  // Quotes and the newline are escaped, while the slash is written as it is.
  EXPECT_EQ(stored_text(db, "t", "quote"), R"("say \"hi\"/\n")");
  ASSERT_TRUE(store->put("cloud_local", "signed_in", Marker{}));
  // A Marker carries no data and is stored as null; the presence of the row is the information.
  EXPECT_EQ(stored_text(db, "cloud_local", "signed_in"), "null");
  ASSERT_TRUE(store->put("t", "free", tarno::json::parse(R"({"b":1,"a":{"d":2,"c":"\u0001é"}})").value()));
  // Free values are written with sorted keys at each level, although the input had b before a and
  // d before c. The control character stays an escape and é is written as UTF-8.
  EXPECT_EQ(stored_text(db, "t", "free"), "{\"a\":{\"c\":\"\\u0001é\",\"d\":2},\"b\":1}");
}

// One kind and the greatest number of rows it may hold.
struct Limit {
  const char* kind;
  std::size_t limit;
};

// Joins the database fixture with the parameter, so each kind runs against its own empty store.
class CollectionLimit : public Records, public ::testing::WithParamInterface<Limit> {};

TEST_P(CollectionLimit, RefusesTheRowPastTheLimit) {
  const auto [kind, limit] = GetParam();
  // Filling to exactly the limit must succeed, which puts the boundary between this call and the
  // put that follows.
  fill(kind, limit);
  // Taken after the fill, so the moves the fill itself caused do not count.
  const std::uint64_t revision = store->configuration_revision();

  auto refused = store->put(kind, "new", Value{{"name", "n"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The configuration collection exceeds " + std::to_string(limit) + " items");
  // Besides the English text the error carries a message key and its arguments, with the limit
  // passed as a string so a translation can place it.
  const auto* localized = refused.error().localized();
  ASSERT_NE(localized, nullptr);
  EXPECT_EQ(localized->key, "core.the.configuration.collection.exceeds.limit.items.0719c232");
  EXPECT_EQ(localized->args, std::vector<std::string>{std::to_string(limit)});
  // The refused row left no trace: the count, the row and the revision are as they were before the
  // put.
  EXPECT_EQ(*store->count(kind), limit);
  EXPECT_FALSE(store->get<Value>(kind, "new")->has_value());
  EXPECT_EQ(store->configuration_revision(), revision);

  // Replacing a row never raises the count.
  EXPECT_TRUE(store->put(kind, "id100000", Value{{"name", "again"}}));
  // Two new ids in a full kind. The batch is refused as a whole, so the count does not move.
  std::vector<std::pair<std::string, Value>> two{{"x1", Value{}}, {"x2", Value{}}};
  EXPECT_FALSE(store->put_many<Value>(kind, two));
  EXPECT_EQ(*store->count(kind), limit);
}

// The kind doubles as the test name, which GoogleTest allows only with letters, digits and
// underscores; a kind with a colon would need another name here.
INSTANTIATE_TEST_SUITE_P(Kinds, CollectionLimit,
                         ::testing::Values(Limit{"grants", 256}, Limit{"identities", 256}, Limit{"groups", 256},
                                           Limit{"database_secret_cleanup", 256}, Limit{"hosts", 10000},
                                           Limit{"known_hosts_local", 10000}),
                         [](const auto& info) { return std::string(info.param.kind); });

TEST_F(Records, AKindAlreadyPastItsLimitRefusesEvenReplacements) {
  // 256 rows through the store and one by raw SQL make 257, a state the store would have refused
  // to create.
  fill("proxies", 256);
  raw_exec(db, "INSERT INTO metadata VALUES('proxies','extra','{}')");
  // The check goes by the resulting count, not by whether the write adds a row. Replacing keeps
  // the count at 257, still over 256, while in the test above a replacement at exactly the limit
  // passes.
  EXPECT_FALSE(store->put("proxies", "id100000", Value::object()));
  EXPECT_FALSE(store->put("proxies", "extra", Value::object()));
}

TEST_F(Records, KindsWithoutALimitTakeAnyNumber) {
  for (const char* kind : {"audit", "android_devices", "console_open:abc", "workspace"}) {
    // 300 rows go past the 256 that the small collections allow; the further put then makes 301.
    fill(kind, 300);
    EXPECT_TRUE(store->put(kind, "one-more", Value::object())) << kind;
    EXPECT_EQ(*store->count(kind), 301u);
  }
}

TEST_F(Records, RevisionMovesByOnePerCommittedConfigurationWrite) {
  // One write, the label shown when it fails, and how far it must move the revision.
  struct Step {
    const char* what;
    std::function<bool(Store&)> run;
    std::uint64_t moves;
  };
  const Value same{{"a", 1}};
  // The steps run in this order on one store and build on each other: "remove host" deletes the h
  // written earlier. A write counts even when it changes nothing, as with the repeated settings,
  // the empty batch and the removal of an absent identity, while kinds such as workspace,
  // known_hosts_local and logs leave the revision alone.
  const std::vector<Step> steps = {
      {"settings", [&](Store& s) { return s.put("settings", "global", same).has_value(); }, 1},
      {"settings unchanged", [&](Store& s) { return s.put("settings", "global", same).has_value(); }, 1},
      {"host",
       [&](Store& s) {
         return s.put("hosts", "h", Value{{"name", "H"}}).has_value();
       },
       1},
      {"known_hosts", [&](Store& s) { return s.put("known_hosts", "k", same).has_value(); }, 1},
      {"database_profiles", [&](Store& s) { return s.put("database_profiles", "p", same).has_value(); }, 1},
      {"workspace", [&](Store& s) { return s.put("workspace", "layout", same).has_value(); }, 0},
      {"cloud_local", [&](Store& s) { return s.put("cloud_local", "signed_in", Marker{}).has_value(); }, 0},
      {"known_hosts_local", [&](Store& s) { return s.put("known_hosts_local", "k", same).has_value(); }, 0},
      {"saved queries", [&](Store& s) { return s.put("database_saved_queries", "q", same).has_value(); }, 0},
      {"logs", [&](Store& s) { return s.put("logs", "catalog", same).has_value(); }, 0},
      {"put_many empty",
       [&](Store& s) {
         return s.put_many<Value>("hosts", std::span<const std::pair<std::string, Value>>{}).has_value();
       },
       1},
      {"remove host", [&](Store& s) { return s.remove("hosts", "h").has_value(); }, 1},
      {"remove absent identity", [&](Store& s) { return s.remove("identities", "nobody").has_value(); }, 1},
      {"remove workspace", [&](Store& s) { return s.remove("workspace", "layout").has_value(); }, 0},
      {"receipt", [&](Store& s) { return s.insert_bounded("terminal_open:x", "r", same, 10).value_or(false); }, 0},
      {"clear grants", [&](Store& s) { return s.clear_kind("grants").has_value(); }, 1},
      {"trim audit", [&](Store& s) { return s.trim("audit", 1).has_value(); }, 0},
  };
  for (const auto& step : steps) {
    // Read afresh for each step, so a wrong move in one step does not spoil the results of the
    // later ones.
    const std::uint64_t before = store->configuration_revision();
    EXPECT_TRUE(step.run(*store)) << step.what;
    EXPECT_EQ(store->configuration_revision() - before, step.moves) << step.what;
  }
}

TEST_F(Records, AFailedWriteLeavesTheRevisionAndTheRows) {
  fill("grants", 256);
  const std::uint64_t revision = store->configuration_revision();
  // The 257th row. The write is rolled back, and the revision has to go back with it.
  EXPECT_FALSE(store->put("grants", "new", Value::object()));
  EXPECT_EQ(store->configuration_revision(), revision);
}

TEST_F(Records, PutManyIsAllOrNothing) {
  // A host whose data the search index cannot read fails inside the transaction.
  const std::vector<std::pair<std::string, std::string>> items{
      {"a", R"({"name":"A"})"}, {"b", R"({"name":"B"})"}, {"c", "{broken"}, {"d", R"({"name":"D"})"}};
  const std::uint64_t revision = store->configuration_revision();
  // The text form takes the data unparsed, so the broken text of c gets as far as the index. Rows
  // a and b come before it in the batch, and a count of zero shows that they were undone too.
  EXPECT_FALSE(store->put_many_text("hosts", items));
  EXPECT_EQ(*store->count("hosts"), 0u);
  EXPECT_EQ(store->configuration_revision(), revision);

  const std::vector<std::pair<std::string, Item>> twice{
      {"x", Item{"old", 1}}, {"y", Item{"y", 2}}, {"x", Item{"new", 3}}};
  ASSERT_TRUE(store->put_many<Item>("things", twice));
  // The two dereferences open the result and then the optional. For an id given twice in a batch
  // the later item wins, so three items leave two rows.
  EXPECT_EQ(**store->get<Item>("things", "x"), (Item{"new", 3}));
  EXPECT_EQ(*store->count("things"), 2u);
}

TEST_F(Records, HostSearchFollowsTheHostRowsInTheSameTransaction) {
  // Reads through a separate read-only connection opened for each call, so it sees only what the
  // store has committed.
  auto endpoint = [&](const std::string& id) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, "SELECT endpoint FROM host_search_fields WHERE id=?1", -1, &stmt, nullptr);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the id.
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // Tells a missing row apart from a row whose endpoint is empty.
    std::string out = "<none>";
    if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // The statement has to be finalized before the close, since sqlite3_close refuses a connection
    // with open statements.
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return out;
  };
  ASSERT_TRUE(store->put("hosts", "h", Value{{"name", "H"}, {"address", "a.example"}}));
  // A host without a port gets 22 in its endpoint, and without a username it has no "u@" part.
  EXPECT_EQ(endpoint("h"), "a.example:22");
  ASSERT_TRUE(
      store->put("hosts", "h", Value{{"name", "H"}, {"address", "a.example"}, {"port", 2200}, {"username", "u"}}));
  EXPECT_EQ(endpoint("h"), "u@a.example:2200");
  // A rolled back write leaves the index as it was.
  fill("hosts", 9999);
  // The 9999 filled rows and h make 10000, so h2 would be row 10001 and is refused. Its index row
  // must disappear with it.
  EXPECT_FALSE(store->put("hosts", "h2", Value{{"name", "H2"}}));
  EXPECT_EQ(endpoint("h2"), "<none>");
  ASSERT_TRUE(store->remove("hosts", "h"));
  EXPECT_EQ(endpoint("h"), "<none>");
}

// The index's own pages, which any change to the search copy rewrites.
std::vector<std::string> index_pages(const fs::path& db) {
  tarno::core::testing::RawSqlite raw(db);
  auto pages = raw.column("SELECT id||':'||hex(block) FROM host_search_data ORDER BY id");
  // The rowid is included so that a row deleted and inserted again under a new rowid shows up even
  // when its fields are the same.
  for (auto& row : raw.column("SELECT rowid||':'||id||':'||name||':'||address||':'||username||':'||group_name||':'||"
                              "endpoint FROM host_search_fields ORDER BY rowid"))
    pages.push_back(std::move(row));
  return pages;
}

// The quotes make the text one full-text string, so characters such as @, : and . are not read as
// query syntax. The text itself must therefore hold no double quote. Callers also pass fragments
// such as "alpha.exa".
std::vector<std::string> matches(const fs::path& db, const std::string& text) {
  return tarno::core::testing::RawSqlite(db).column("SELECT id FROM host_search WHERE host_search MATCH ?1 ORDER BY id",
                                                    {"\"" + text + "\""});
}

TEST_F(Records, AnUnchangedHostLeavesTheIndexAlone) {
  const Value host{{"name", "Web"}, {"address", "alpha.example"}, {"username", "deploy"}, {"port", 2222}};
  ASSERT_TRUE(store->put("hosts", "h", host));
  // A second host after h. If h were rewritten by a delete and an insert it would come behind this
  // row; as the last row it could get its old rowid back and the rewrite would go unnoticed.
  ASSERT_TRUE(store->put("hosts", "later", Value{{"name", "Later"}}));
  const auto before = index_pages(db);
  // The same text again: the pages must come out identical, not merely equivalent.
  ASSERT_TRUE(store->put("hosts", "h", host));
  EXPECT_EQ(index_pages(db), before);
  // Rows of other kinds never reach the index.
  ASSERT_TRUE(store->put("settings", "global", Value{{"font_size", 16}}));
  ASSERT_TRUE(store->put("settings", "global", Value{{"font_size", 17}}));
  EXPECT_EQ(index_pages(db), before);
  EXPECT_EQ(matches(db, "alpha"), std::vector<std::string>{"h"});
  // Another text with the same searchable fields makes the copy again.
  Value other = host;
  // Changes the stored text but none of the searchable fields, so the write cannot be skipped as
  // identical, yet the host must stay findable as before.
  other["options"] = {{"compression", "yes"}};
  ASSERT_TRUE(store->put("hosts", "h", other));
  EXPECT_EQ(matches(db, "alpha"), std::vector<std::string>{"h"});
  // The endpoint is searchable as one string, joined from username, address and port.
  EXPECT_EQ(matches(db, "deploy@alpha.example:2222"), std::vector<std::string>{"h"});
}

TEST_F(Records, TheIndexFollowsEachSearchableFieldOfAHost) {
  // Changes one field and names a text that must stop matching and one that must start to.
  struct Case {
    const char* field;
    Value value;
    const char* gone;
    const char* found;
  };
  const Case cases[] = {
      {"name", "Omega box", "Web", "Omega"},
      {"address", "zulu.example", "alpha.exa", "zulu.exa"},
      {"username", "operator", "deploy", "operator"},
      {"group", "staging", "prod", "staging"},
      {"port", 2200, ":2222", ":2200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Rebuilt for each case and written over h, so the change made by the previous case is undone
    // first.
    const Value host{
        {"name", "Web"}, {"address", "alpha.example"}, {"username", "deploy"}, {"group", "prod"}, {"port", 2222}};
    ASSERT_TRUE(store->put("hosts", "h", host));
    ASSERT_TRUE(store->put("hosts", "other", Value{{"name", "Other"}, {"address", "o.example"}}));
    // Proves that the old text did match before the change; without this the empty result later
    // would say nothing.
    EXPECT_EQ(matches(db, c.gone), std::vector<std::string>{"h"});
    Value changed = host;
    changed[c.field] = c.value;
    ASSERT_TRUE(store->put("hosts", "h", changed));
    EXPECT_TRUE(matches(db, c.gone).empty());
    EXPECT_EQ(matches(db, c.found), std::vector<std::string>{"h"});
    EXPECT_EQ(matches(db, "o.example"), std::vector<std::string>{"other"});
    tarno::core::testing::RawSqlite raw(db);
    // Makes FTS5 check the index itself; with rank 1 it also compares the index with the content
    // table it was built from.
    raw.exec("INSERT INTO host_search(host_search, rank) VALUES('integrity-check', 1)");
    // Counts rows of the search copy that differ from what metadata_host_search_values derives
    // from the stored hosts. A copy with one stale field would be left over by the EXCEPT and make
    // the count 1.
    EXPECT_EQ(raw.one("SELECT count(*) FROM (SELECT id,name,address,username,group_name,endpoint FROM "
                      "host_search_fields EXCEPT SELECT * FROM metadata_host_search_values)"),
              "0");
  }
}

TEST_F(Records, AHostWhoseSearchCopyIsMissingGetsItBackOnItsNextWrite) {
  ASSERT_TRUE(store->put("hosts", "h", Value{{"name", "Web"}, {"address", "alpha.example"}}));
  // Deletes only the copy and leaves the host row, so the store still has the host but the search
  // cannot find it.
  raw_exec(db, "DELETE FROM host_search_fields WHERE id='h'");
  EXPECT_TRUE(matches(db, "alpha").empty());
  // The new port makes the text differ from the stored one, so this is a real change. The write
  // has to create the missing copy, as there is no row to update.
  ASSERT_TRUE(store->put("hosts", "h", Value{{"name", "Web"}, {"address", "alpha.example"}, {"port", 23}}));
  EXPECT_EQ(matches(db, "alpha"), std::vector<std::string>{"h"});
}

TEST_F(Records, RemovingAnIdentityDropsItsSealedSecret) {
  ASSERT_TRUE(store->put("identities", "i1", Value{{"name", "key"}}));
  // The sealed secret shares only the id with its identity. Removing the identity takes the
  // sync_secrets row of the same id along and leaves that of i2.
  ASSERT_TRUE(store->put("sync_secrets", "i1", Value{{"sealed", "x"}}));
  ASSERT_TRUE(store->put("sync_secrets", "i2", Value{{"sealed", "y"}}));
  ASSERT_TRUE(store->put("grants", "i1", Value::object()));
  ASSERT_TRUE(store->remove("identities", "i1"));
  EXPECT_FALSE(store->get<Value>("identities", "i1")->has_value());
  EXPECT_FALSE(store->get<Value>("sync_secrets", "i1")->has_value());
  EXPECT_TRUE(store->get<Value>("sync_secrets", "i2")->has_value());
  ASSERT_TRUE(store->remove("grants", "i1"));
  EXPECT_TRUE(store->get<Value>("sync_secrets", "i2")->has_value());
  // Removing a row that does not exist succeeds.
  EXPECT_TRUE(store->remove("grants", "never-there"));
}

TEST_F(Records, TrimKeepsTheGreatestIds) {
  // The ids 001 to 006 are equally long, so the greatest id is also the latest number. The prefix
  // works only for single digits.
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(store->put("audit", "00" + std::to_string(i), i));
  // The same id under another kind, which no trim of audit may touch.
  ASSERT_TRUE(store->put("other", "001", 1));
  ASSERT_TRUE(store->trim("audit", 2));
  EXPECT_EQ(*store->recent<int>("audit", 10, 0), (std::vector<int>{6, 5}));
  // Keeping more rows than there are removes nothing. Even the greatest 64-bit number is accepted
  // here, whereas recent refuses such a number.
  ASSERT_TRUE(store->trim("audit", ~0ull));
  EXPECT_EQ(*store->count("audit"), 2u);
  // Keeping zero rows empties the kind.
  ASSERT_TRUE(store->trim("audit", 0));
  EXPECT_EQ(*store->count("audit"), 0u);
  EXPECT_EQ(*store->count("other"), 1u);
}

// Appends to a bounded log keep exactly the greatest ids, whatever else
// changed the kind between two appends: a write of the store, a commit of
// another connection, a trim, a clear, an append with no bound, or a record
// appended again.
struct LogInterlude {
  const char* name;
  // Changes the stored log and must make the same change to the set, since the test later compares
  // the two.
  std::function<void(Store&, const fs::path&, std::set<std::string>&)> act;
};

// GoogleTest finds this by its name and prints the label instead of the object's bytes.
void PrintTo(const LogInterlude& interlude, std::ostream* os) { *os << interlude.name; }

// The bound for both the store's log and the model.
constexpr std::uint64_t kKeep = 5;

// Runs each interlude against a plain model of the log: a sorted set that drops its smallest ids
// once it holds more than kKeep.
class BoundedLog : public Records, public ::testing::WithParamInterface<LogInterlude> {
 protected:
  // Appends the ids as records whose text is the id, and trims the model alike.
  void append(std::initializer_list<const char*> ids) {
    std::vector<std::pair<std::string, std::string>> records;
    for (const char* id : ids) {
      // The dump adds the JSON quotes, so a03 is stored as "a03" and can be read back as a string.
      records.emplace_back(id, Value(id).dump());
      // The set ignores an id it already holds, just as appending a stored id must not add a
      // second row.
      kept.insert(id);
    }
    ASSERT_TRUE(store->append_log_texts("log", records, kKeep));
    while (kept.size() > kKeep) kept.erase(kept.begin());
  }

  std::vector<std::string> stored() {
    // Far more than the log holds in any case here, so surplus rows would show up instead of being
    // cut off by the page.
    auto texts = store->recent<std::string>("log", 100, 0);
    EXPECT_TRUE(texts);
    return texts ? *texts : std::vector<std::string>{};
  }

  // Reversed, because the set runs upwards while recent lists the greatest id first.
  std::vector<std::string> expected() { return {kept.rbegin(), kept.rend()}; }

  std::set<std::string> kept;
};

TEST_P(BoundedLog, KeepsExactlyTheGreatestIds) {
  append({"a03", "a01", "a02"});
  // Seven ids against a bound of five: a01 and a02 go, a03 to a07 stay. The ids arrive unsorted,
  // so it is the id and not the arrival that decides.
  append({"a04", "a06", "a05", "a07"});
  ASSERT_EQ(stored(), expected());
  GetParam().act(*store, db, kept);
  // The first append after the interlude, which must not rely on a row count from before it. With
  // nothing in between, a05, a06, a07, a11 and a12 are left.
  append({"a12", "a11"});
  EXPECT_EQ(stored(), expected());
  append({"a13"});
  EXPECT_EQ(stored(), expected());
  // Ids below every kept one, beside greater and already stored ones.
  append({"a00"});
  // With five greater ids stored, a00 is dropped at once. After the "clear" interlude only a11,
  // a12 and a13 are there, so a00 stays as the fourth.
  EXPECT_EQ(stored(), expected());
  // Of these a02 is too small to stay, and the three others push out the smallest stored ids,
  // leaving a12 to a16.
  append({"a15", "a02", "a14", "a16"});
  EXPECT_EQ(stored(), expected());
  EXPECT_EQ(*store->count("log"), kept.size());
}

INSTANTIATE_TEST_SUITE_P(Interludes, BoundedLog,
                         ::
                             testing::
                                 Values(
                                     LogInterlude{"nothing", [](Store&, const fs::path&, std::set<std::string>&) {}},
                                     LogInterlude{"store_put",
                                                  [](Store& s, const fs::path&, std::set<std::string>& kept) {
                                                    // A plain put does not trim, so the log holds six
                                                    // rows until the next append brings it back to five.
                                                    ASSERT_TRUE(s.put_text("log", "a10", R"("a10")"));
                                                    kept.insert("a10");
                                                  }},
                                     LogInterlude{"store_remove",
                                                  [](Store& s, const fs::path&, std::set<std::string>& kept) {
                                                    // Takes a row out of the middle and leaves four, so
                                                    // the next append has one free place.
                                                    ASSERT_TRUE(s.remove("log", "a06"));
                                                    kept.erase("a06");
                                                  }},
                                     LogInterlude{
                                         "other_connection",
                                         [](Store&, const fs::path& db, std::set<std::string>& kept) {
                                           // Committed by another connection, so the Store object
                                           // takes no part in the change and has to notice it by
                                           // itself.
                                           raw_exec(
                                               db,
                                               R"(INSERT INTO metadata(kind,id,data) VALUES('log','a09','"a09"'),('log','a08','"a08"'))");
                                           kept.insert({"a08", "a09"});
                                         }},
                                     LogInterlude{
                                         "trim",
                                         [](Store& s, const fs::path&, std::set<std::string>& kept) {
                                           ASSERT_TRUE(s.trim("log", 2));
                                           while (kept.size() > 2) kept.erase(kept.begin());
                                         }},
                                     LogInterlude{
                                         "clear",
                                         [](Store& s, const fs::path&, std::set<std::string>& kept) {
                                           ASSERT_TRUE(s.clear_kind("log"));
                                           kept.clear();
                                         }},
                                     LogInterlude{"unbounded_append_after_a_write",
                                                  [](Store& s, const fs::path&, std::set<std::string>& kept) {
                                                    ASSERT_TRUE(s.put_text("log", "a10", R"("a10")"));
                                                    const std::pair<std::string, std::string> more[] = {
                                                        {"a14", R"("a14")"}, {"a00", R"("a00")"}};
                                                    // With the greatest number as the bound nothing is
                                                    // trimmed, not even a00, and the log grows to eight
                                                    // rows. The next append then has to remove five: it
                                                    // adds two and keeps a07, a10, a11, a12 and a14.
                                                    ASSERT_TRUE(s.append_log_texts(
                                                        "log", more, std::numeric_limits<std::uint64_t>::max()));
                                                    kept.insert({"a10", "a14", "a00"});
                                                  }},
                                     LogInterlude{"appended_again",
                                                  [](Store& s, const fs::path&, std::set<std::string>&) {
                                                    const std::pair<std::string, std::string> again[] = {
                                                        {"a07", R"("a07")"}};
                                                    // a07 is already stored, so this adds no row and
                                                    // must push none out. That is why the set is left
                                                    // unchanged.
                                                    ASSERT_TRUE(s.append_log_texts("log", again, kKeep));
                                                  }}),
                         [](const ::testing::TestParamInfo<LogInterlude>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(Records, ClearKindAndCounts) {
  for (const char* kind : {"dedupe", "dedupe:abc:ns1", "dedupe:def:ns2", "dedupes", "dedup", "execution_namespaces"})
    ASSERT_TRUE(store->put(kind, "r", 1));
  ASSERT_TRUE(store->put("dedupe:abc:ns1", "r2", 1));
  // Counts the plain kind and those that continue with a colon: one row in dedupe, two in
  // dedupe:abc:ns1 and one in dedupe:def:ns2. The kinds dedupes and dedup only look similar and
  // stay out.
  EXPECT_EQ(*store->dedupe_count(), 4u);
  ASSERT_TRUE(store->clear_kind("dedupe:abc:ns1"));
  EXPECT_EQ(*store->count("dedupe:abc:ns1"), 0u);
  EXPECT_EQ(*store->dedupe_count(), 2u);
  EXPECT_EQ(*store->count("dedupes"), 1u);
}

TEST_F(Records, TextFormsRoundTrip) {
  ASSERT_TRUE(store->put_text("t", "a", R"({"z":1})"));
  // The text form gives back the stored text itself, without decoding it into a type.
  EXPECT_EQ(**store->get_text("t", "a"), R"({"z":1})");
  EXPECT_FALSE(store->get_text("t", "b")->has_value());
}

}  // namespace
