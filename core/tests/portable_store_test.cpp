// The store side of the portable configuration: the export's blanking and
// order, the replacement within the collection limits, and no write lost
// between the copy and the replacement.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarno/core/storage/portable.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

using tarno::core::storage::kPortableKinds;
using tarno::core::storage::Store;
using tarno::json::Value;
namespace fs = std::filesystem;
namespace storage = tarno::core::storage;

// Opens its own read-only connection instead of going through Store, so the assertions see what is
// committed on disk and the copies can be read the same way as the live database. A file that
// cannot be opened gives an empty set.
std::set<std::string> ids_in(const fs::path& file, const char* kind) {
  std::set<std::string> ids;
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT id FROM metadata WHERE kind=?1", -1, &stmt, nullptr);
  // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so kind has to stay
  // valid until the statement is finalized below.
  sqlite3_bind_text(stmt, 1, kind, -1, SQLITE_STATIC);
  while (sqlite3_step(stmt) == SQLITE_ROW) ids.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return ids;
}

// A restore input that names each portable kind with no items. Tests push only the rows they need,
// and a kind left alone asks for an empty collection.
Value empty_entries() {
  Value entries = Value::object();
  for (auto kind : kPortableKinds) entries[std::string(kind)] = Value::array();
  return entries;
}

class PortableStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(dir / "tarno.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
  }
  // Declared before store and so destroyed after it: the store is gone before the directory object
  // is.
  tarno::testing::TempDir dir;
  // Optional because a Store comes only from Store::open, which can fail; SetUp fills it before a
  // test body runs.
  std::optional<Store> store;
};

TEST_F(PortableStore, TheExportBlanksCredentialsAndMcpAndOrdersByKindAndId) {
  // p2 goes in before p1, so the p1-first order expected below cannot come from the order of
  // insertion.
  ASSERT_TRUE(store->put_text("proxies", "p2", R"({"id":"p2","credential_id":"proxy:2","name":"b"})"));
  ASSERT_TRUE(store->put_text("proxies", "p1", R"({"id":"p1"})"));
  ASSERT_TRUE(store->put_text("redis_profiles", "r", R"({"id":"r","credential_id":"redis:r"})"));
  ASSERT_TRUE(store->put_text("database_profiles", "d", R"({"id":"d","credential_id":"database:d"})"));
  ASSERT_TRUE(store->put_text("settings", "global", R"({"mcp_enabled":true,"timeout":9})"));
  ASSERT_TRUE(store->put_text("identities", "i", R"({"id":"i","name":"n","kind":"key","credential_id":"kept"})"));
  ASSERT_TRUE(store->put_text("grants", "g", R"({"id":"g"})"));

  auto document = storage::portable_export(*store);
  ASSERT_TRUE(document) << document.error().message();
  // The first 11 characters are the brace, the quoted name and the colon, which pins entries as
  // the first member written.
  EXPECT_EQ(tarno::json::write(*document).substr(0, 11), R"({"entries":)");
  const Value& entries = (*document)["entries"];
  // Only five of the portable kinds were given rows, so ten entries means that kinds without rows
  // are exported too.
  EXPECT_EQ(entries.size(), 10u);
  EXPECT_FALSE(entries.contains("grants"));
  // p1 was stored without a credential_id and still comes out with null: blanking sets the member,
  // not just an existing value.
  EXPECT_EQ(entries["proxies"], Value::parse(R"([{"id":"p1","data":{"id":"p1","credential_id":null}},
      {"id":"p2","data":{"id":"p2","credential_id":null,"name":"b"}}])"));
  EXPECT_TRUE(entries["redis_profiles"][0]["data"]["credential_id"].is_null());
  EXPECT_TRUE(entries["database_profiles"][0]["data"]["credential_id"].is_null());
  EXPECT_EQ(entries["settings"][0]["data"], Value::parse(R"({"mcp_enabled":false,"timeout":9})"));
  // Blanking depends on the kind: an identity's credential_id goes out as stored.
  EXPECT_EQ(entries["identities"][0]["data"]["credential_id"], "kept");

  // One row that is not JSON fails the whole export; it is not skipped.
  ASSERT_TRUE(store->put_text("forwards", "bad", "not json"));
  EXPECT_FALSE(storage::portable_export(*store));
}

TEST_F(PortableStore, TheReplacementIsWholeOrNothing) {
  ASSERT_TRUE(store->put_text("hosts", "old", R"({"id":"old"})"));
  ASSERT_TRUE(store->put_text("grants", "g", R"({"id":"g"})"));
  Value entries = empty_entries();
  // Ids g0 to g256 make 257 items, one over the limit. The hosts entry beside them is valid, so a
  // partial replacement would show up as a changed hosts collection.
  for (int i = 0; i < 257; ++i)
    entries["groups"].push_back(Value{{"id", "g" + std::to_string(i)}, {"data", Value::object()}});
  entries["hosts"].push_back(Value{{"id", "new"}, {"data", Value{{"id", "new"}}}});
  const auto revision = store->configuration_revision();

  auto refused = storage::portable_restore(*store, entries, false, dir / "copy-1.sqlite");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The configuration collection exceeds 256 items");
  EXPECT_EQ(ids_in(dir / "tarno.sqlite", "hosts"), (std::set<std::string>{"old"}));
  EXPECT_TRUE(fs::exists(dir / "copy-1.sqlite")) << "the copy stays when the replacement fails";
  EXPECT_EQ(store->configuration_revision(), revision);

  // Dropping the last item leaves g0 to g255, exactly the 256 allowed.
  entries["groups"].erase(entries["groups"].size() - 1);
  ASSERT_TRUE(storage::portable_restore(*store, entries, false, dir / "copy-2.sqlite"));
  EXPECT_EQ(ids_in(dir / "tarno.sqlite", "hosts"), (std::set<std::string>{"new"}));
  EXPECT_EQ(ids_in(dir / "tarno.sqlite", "groups").size(), 256u);
  // grants is not a portable kind, so a restore leaves its rows alone.
  EXPECT_EQ(ids_in(dir / "tarno.sqlite", "grants"), (std::set<std::string>{"g"}));
  EXPECT_EQ(ids_in(dir / "copy-2.sqlite", "hosts"), (std::set<std::string>{"old"}));
  // The refused restore did not move the revision, and this one moves it by one step although it
  // replaced hundreds of rows.
  EXPECT_EQ(store->configuration_revision(), revision + 1);

  // A copy that cannot be written stops the restore before any change.
  auto uncopied = storage::portable_restore(*store, empty_entries(), false, dir / "missing" / "copy.sqlite");
  ASSERT_FALSE(uncopied);
  // The directory "missing" was never created, so the copy fails. Had the replacement run anyway,
  // the empty entries would have removed "new".
  EXPECT_EQ(ids_in(dir / "tarno.sqlite", "hosts"), (std::set<std::string>{"new"}));
}

// A writer that takes none of the core's locks keeps writing hosts while
// restores run: every write it saw succeed is either in a copy taken after
// it or still in the store, so none fell between a copy and its
// replacement.
TEST_F(PortableStore, NoWriteIsLostBetweenTheCopyAndTheReplacement) {
  std::atomic<bool> done{false};
  // Only the writer thread touches this vector until join, so it needs no lock.
  std::vector<std::string> written;
  std::thread writer([&] {
    for (int i = 0; !done.load(); ++i) {
      const std::string id = "w" + std::to_string(i);
      // An id is recorded only once its put has succeeded, and the growing counter keeps ids
      // unique, so no later write can hide a lost one.
      if (store->put_text("hosts", id, R"({"id":")" + id + R"("})")) written.push_back(id);
    }
  });
  std::vector<fs::path> copies;
  for (int i = 0; i < 30; ++i) {
    copies.push_back(dir / ("copy-" + std::to_string(i) + ".sqlite"));
    // Each restore empties hosts, so a row written before it survives only in the copy of that
    // round. That is why the check needs all 30 copies and the final store.
    auto restored = storage::portable_restore(*store, empty_entries(), false, copies.back());
    ASSERT_TRUE(restored) << restored.error().message();
  }
  done = true;
  writer.join();

  std::set<std::string> kept = ids_in(dir / "tarno.sqlite", "hosts");
  for (const auto& copy : copies) kept.merge(ids_in(copy, "hosts"));
  // Without this the loop below would pass with nothing checked if the writer never got a row in.
  ASSERT_FALSE(written.empty());
  for (const auto& id : written) EXPECT_TRUE(kept.contains(id)) << id << " was lost";
}

}  // namespace
