// The cloud sync rows of the metadata table: the generic row functions
// and the replica row, on a real store.
#include <gtest/gtest.h>

#include "../src/cloud/store/rows.hpp"
#include "../src/storage/store_impl.hpp"
#include "tarno/core/cloud/envelope.hpp"
#include "tarno/core/cloud/store.hpp"
#include "tarno/core/cloud/vault.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/platform/secret_store.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

using namespace tarno::core;
namespace rows = storage::cloud;

// Exercises the metadata rows on a SQLite file in a temporary directory that is new for each test.
// Values go in as JSON text under a kind and an id, and are read back typed or as raw text. The
// generic functions work on a write handle taken from the store, the replica functions on the
// store itself, which also keeps the report about a replica row that cannot be read. The last test
// needs no store: it checks how a replica finds its vault key in the process-wide secret store,
// replaced meanwhile by one in memory.
class CloudRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::Store::open(dir / "tarno.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
  }

  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // database file. Keep this order.
  tarno::testing::TempDir dir;
  std::optional<storage::Store> store;
};

TEST_F(CloudRows, SetReadRemoveAndUpsertInPlace) {
  auto db = store->impl().write_db();
  const cloud::Envelope first{"n1", "c1"}, second{"n2", "c2"};
  // The outer result tells whether the read worked, the inner optional whether there was a row; a
  // missing row is not an error.
  auto none = rows::read<cloud::Envelope>(*db, "sync_secrets", "id-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(rows::set(*db, "sync_secrets", "id-1", first));
  EXPECT_EQ(**rows::read<cloud::Envelope>(*db, "sync_secrets", "id-1"), first);
  ASSERT_TRUE(rows::set(*db, "sync_secrets", "id-1", second));
  EXPECT_EQ(**rows::read<cloud::Envelope>(*db, "sync_secrets", "id-1"), second);
  EXPECT_EQ(*db->query_int64("SELECT count(*) FROM metadata WHERE kind='sync_secrets'"), 1);
  EXPECT_EQ(**rows::read_text(*db, "sync_secrets", "id-1"), R"({"nonce":"n2","ciphertext":"c2"})");
  ASSERT_TRUE(rows::remove(*db, "sync_secrets", "id-1"));
  EXPECT_FALSE(*rows::read<cloud::Envelope>(*db, "sync_secrets", "id-1"));
  EXPECT_TRUE(rows::remove(*db, "sync_secrets", "never"));
}

// The statements the row functions issue, as SQLite reports them.
int record_statement(unsigned, void* context, void*, void* sql) {
  // For SQLITE_TRACE_STMT the last argument is the SQL text. It is copied because the pointer
  // belongs to SQLite.
  const std::string text = static_cast<const char*>(sql);
  // Triggers and the store's own checks are reported as "-- " comments.
  if (!text.starts_with("--")) static_cast<std::vector<std::string>*>(context)->push_back(text);
  return 0;
}

TEST_F(CloudRows, TheStatementsAreIssuedAsWritten) {
  auto db = store->impl().write_db();
  std::vector<std::string> issued;
  sqlite3_trace_v2(db->handle(), SQLITE_TRACE_STMT, &record_statement, &issued);
  ASSERT_TRUE(rows::set(*db, "sync_secrets", "a", cloud::Envelope{"n", "c"}));
  ASSERT_TRUE(rows::read<cloud::Envelope>(*db, "sync_secrets", "a"));
  ASSERT_TRUE(rows::remove(*db, "sync_secrets", "a"));
  // An empty mask ends tracing, so the connection no longer holds a pointer to the local vector.
  sqlite3_trace_v2(db->handle(), 0, nullptr, nullptr);
  // The text is traced with its placeholders unexpanded, and the line break and spaces count in
  // the comparison.
  EXPECT_EQ(issued, (std::vector<std::string>{
                        "INSERT INTO metadata(kind,id,data) VALUES(?1,?2,?3)\n"
                        "         ON CONFLICT(kind,id) DO UPDATE SET data=excluded.data",
                        "SELECT data FROM metadata WHERE kind=?1 AND id=?2",
                        "DELETE FROM metadata WHERE kind=?1 AND id=?2",
                    }));
}

TEST_F(CloudRows, StringsAreStoredAsJsonStrings) {
  auto db = store->impl().write_db();
  const std::string value = "line \"one\"\nline two";
  ASSERT_TRUE(rows::set(*db, "sync_profile_secrets", "database:x", value));
  // The stored text has its own outer quotes, and the inner quotes and the line break are escaped.
  EXPECT_EQ(**rows::read_text(*db, "sync_profile_secrets", "database:x"), R"("line \"one\"\nline two")");
  EXPECT_EQ(**rows::read<std::string>(*db, "sync_profile_secrets", "database:x"), value);
}

TEST_F(CloudRows, AReplicaRowThatDoesNotReadIsAnErrorAndStaysAsItIs) {
  {
    auto db = store->impl().write_db();
    // set_text writes the text as given, which lets the test plant a row that lacks the account.
    ASSERT_TRUE(rows::set_text(*db, "sync_state", "replica", R"({"url":"x"})"));
  }
  auto read = rows::read_replica(*store);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "The stored sync record (kind sync_state, id replica) cannot be read: missing field `account`");
  EXPECT_EQ(**store->get_text("sync_state", "replica"), R"({"url":"x"})");

  // At start the row is copied aside and kept; the store opens all the same.
  EXPECT_FALSE(store->damaged_replica());
  // The failed read above did not set the damage report; this call does, and makes the copy.
  ASSERT_TRUE(store->reset_incompatible_vault());
  std::vector<std::filesystem::path> copies;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().filename().string().ends_with(".damaged")) copies.push_back(entry.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(
      store->damaged_replica(),
      "The stored sync record (kind sync_state, id replica) cannot be read: missing field `account`. A copy of it "
      "is kept at " +
          copies[0].string() + ". Reset sync to start it over.");
  EXPECT_EQ(**store->get_text("sync_state", "replica"), R"({"url":"x"})");
  // The local reset removes the row and the report; the copy stays.
  ASSERT_TRUE(store->reset_damaged_replica());
  EXPECT_FALSE(*rows::read_replica(*store));
  EXPECT_FALSE(store->damaged_replica());
  EXPECT_TRUE(std::filesystem::exists(copies[0]));
  // A replica that reads is not reset this way.
  cloud::Replica replica;
  replica.url = "http://127.0.0.1:1/";
  ASSERT_TRUE(rows::write_replica(*store, replica));
  EXPECT_FALSE(store->reset_damaged_replica());
  EXPECT_TRUE(*rows::read_replica(*store));
}

TEST_F(CloudRows, TheReplicaRowRoundTrips) {
  EXPECT_FALSE(*rows::read_replica(*store));
  cloud::Replica replica;
  replica.url = "http://127.0.0.1:1/";
  replica.account = cloud::Uuid::random();
  replica.generation = cloud::Uuid::random();
  replica.epoch = cloud::Uuid::random();
  replica.vault = {"n", "c", tarno::protocol::sync::VaultFormat{}};
  replica.known_hosts_enabled = true;
  replica.vault_locked = true;
  ASSERT_TRUE(rows::write_replica(*store, replica));
  auto back = rows::read_replica(*store);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(tarno::json::write(**back), tarno::json::write(replica));
  // The flag was true when written and is false when read, yet both texts above are equal, so it
  // is not part of the stored form.
  EXPECT_FALSE((*back)->vault_locked);
  EXPECT_EQ(**store->get_text("sync_state", "replica"), tarno::json::write(replica));
}

TEST(CloudRememberedKey, ReadsTheKeyAccountAndRefusesOtherTexts) {
  // secret_put and remembered_key both go through this process-wide store, so the previous one is
  // put back at the end.
  auto previous = tarno::platform::set_secret_store_for_testing(std::make_shared<tarno::platform::MemorySecretStore>());
  cloud::Replica replica;
  replica.account = cloud::Uuid::random();
  EXPECT_FALSE(replica.remembered_key());
  cloud::Key key;
  key.bytes.fill(0x31);
  ASSERT_TRUE(storage::secret_put(replica.key_id(), cloud::encode_vault_key(key)));
  auto read = replica.remembered_key();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, key);
  // Valid base64url, so it passes decoding and fails only on its length of 31 bytes.
  ASSERT_TRUE(storage::secret_put(replica.key_id(), tarno::text::base64url::encode(tarno::Bytes(31, 1))));
  EXPECT_EQ(replica.remembered_key().error(), "Invalid local vault key");
  ASSERT_TRUE(storage::secret_put(replica.key_id(), cloud::encode_vault_key(key) + "="));
  // rfind from position 0 gives 0 only when the message starts with these words; the rest of it is
  // left open.
  EXPECT_EQ(replica.remembered_key().error().rfind("Invalid symbol", 0), 0u);
  tarno::platform::set_secret_store_for_testing(previous);
}

}  // namespace
