// The routines of the local-data clear: file names it recognises, the
// keychain accounts the configuration names, and removal without following
// links.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "tarno/core/storage/local_data.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

namespace local_data = tarno::core::storage::local_data;
namespace fs = std::filesystem;
using tarno::json::Value;

// Checks the three jobs of a local-data clear, each in its own way. The name checks take plain
// strings and touch no disk, the account check fills a real store and reads its rows back after
// the store has closed, and the removal checks build small trees in a temporary directory. The one
// UUID below serves both the file names and the accounts.
constexpr const char* kUuid = "5b0e9a9e-3c3f-4f1a-9d3e-2a4b6c8d0e1f";

TEST(SchemaBackup, RecognisesTheStoresCopiesOnly) {
  struct Case {
    std::string name;
    bool backup;
  };
  // The part after the prefix must read as an unsigned 32-bit number: 4294967295 passes and
  // 4294967296, one more, does not. A leading plus is accepted, while a minus, letters, no digits
  // or a lone plus are not. The UUID may be hyphenated, bare or in braces. Case counts, and
  // nothing may follow ".sqlite", so a backup's own "-wal" is no backup.
  const Case cases[] = {
      {std::string("tarno.pre-schema-2-") + kUuid + ".sqlite", true},
      {std::string("tarno.pre-schema-+2-") + kUuid + ".sqlite", true},
      {"tarno.pre-schema-1-5b0e9a9e3c3f4f1a9d3e2a4b6c8d0e1f.sqlite", true},
      {std::string("tarno.pre-schema-4294967295-{") + kUuid + "}.sqlite", true},
      {std::string("tarno.pre-schema-4294967296-") + kUuid + ".sqlite", false},
      {std::string("tarno.pre-schema--2-") + kUuid + ".sqlite", false},
      {std::string("tarno.pre-schema-x-") + kUuid + ".sqlite", false},
      {std::string("tarno.pre-schema--") + kUuid + ".sqlite", false},
      {std::string("tarno.pre-schema-+-") + kUuid + ".sqlite", false},
      {std::string("tarno.pre-schema-2-") + kUuid + ".sqlite-wal", false},
      {"tarno.pre-schema-2-not-a-uuid.sqlite", false},
      {"tarno.pre-schema-.sqlite", false},
      {std::string("Tarno.pre-schema-2-") + kUuid + ".sqlite", false},
  };
  for (const auto& c : cases) EXPECT_EQ(local_data::schema_backup(c.name), c.backup) << c.name;
}

TEST(DatabaseSidecar, TwelveNames) {
  int recognised = 0;
  for (const char* db : {"tarno.sqlite", "notifications.sqlite", "recordings.sqlite", "recordings-v2.sqlite"}) {
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      EXPECT_TRUE(local_data::database_sidecar(std::string(db) + suffix));
      ++recognised;
    }
    // The database file itself is not its own sidecar.
    EXPECT_FALSE(local_data::database_sidecar(db));
  }
  EXPECT_EQ(recognised, 12);
  // Names match exactly: another database, a change of case, a cut-off suffix or a suffix alone
  // all fail.
  for (const char* name : {"other.sqlite-wal", "TARNO.SQLITE-WAL", "tarno.sqlite-WAL", "tarno.sqlite-", "-wal"})
    EXPECT_FALSE(local_data::database_sidecar(name)) << name;
}

TEST(CredentialAccounts, TakesTheAccountsTheRowsName) {
  tarno::testing::TempDir dir;
  const fs::path db = dir / "tarno.sqlite";
  {
    // The store lives in this block only, so it is closed before the accounts are read from the
    // path.
    auto store = tarno::core::storage::Store::open(db);
    ASSERT_TRUE(store);
    const std::string redis = std::string("redis:") + kUuid;
    // Upper case without hyphens: the account must come back spelled as stored, not in canonical
    // form.
    const std::string proxy = "proxy:5B0E9A9E3C3F4F1A9D3E2A4B6C8D0E1F";
    ASSERT_TRUE(store->put("identities", kUuid, Value::object()));
    // An id that is no UUID names no account and is passed over without an error.
    ASSERT_TRUE(store->put("identities", "not-a-uuid", Value::object()));
    ASSERT_TRUE(store->put("credential_pending", "{11111111-1111-4111-8111-111111111111}", Value::object()));
    // A redis account in a proxies row still counts, so the prefix need not agree with the kind of
    // the row.
    ASSERT_TRUE(store->put("proxies", "p1", Value{{"credential_id", redis}}));
    // A number here, and no credential_id at all in the next row, are skipped rather than failing
    // the read.
    ASSERT_TRUE(store->put("proxies", "p2", Value{{"credential_id", 7}}));
    ASSERT_TRUE(store->put("proxies", "p3", Value::object()));
    ASSERT_TRUE(store->put("database_profiles", "d1", Value{{"credential_id", "database:nope"}}));
    ASSERT_TRUE(store->put("redis_profiles", "r1", Value{{"credential_id", redis}}));
    ASSERT_TRUE(store->put("redis_secret_cleanup", redis, Value(true)));
    ASSERT_TRUE(store->put("redis_secret_cleanup", std::string("mongo:") + kUuid, Value(true)));
    ASSERT_TRUE(store->put("proxy_secret_cleanup", proxy, Value(true)));
    ASSERT_TRUE(store->put("sync_profile_secrets", "database:", Value(true)));
    ASSERT_TRUE(store->put("hosts", kUuid, Value::object()));
  }
  auto accounts = local_data::credential_accounts(db);
  ASSERT_TRUE(accounts) << accounts.error().message();
  // Three rows name the redis account, yet the set holds it once. "database:nope", "database:" and
  // the mongo account are left out.
  EXPECT_EQ(*accounts, (std::set<std::string>{
                           "5b0e9a9e-3c3f-4f1a-9d3e-2a4b6c8d0e1f", "proxy:5B0E9A9E3C3F4F1A9D3E2A4B6C8D0E1F",
                           "redis:5b0e9a9e-3c3f-4f1a-9d3e-2a4b6c8d0e1f", "{11111111-1111-4111-8111-111111111111}"}));

  sqlite3* raw = nullptr;
  sqlite3_open(db.c_str(), &raw);
  // One row with broken JSON fails the whole read, so a caller never takes a partial set for a
  // full one.
  sqlite3_exec(raw, "INSERT INTO metadata VALUES('database_profiles','bad','{oops')", nullptr, nullptr, nullptr);
  auto failed = local_data::credential_accounts(raw);
  sqlite3_close(raw);
  EXPECT_FALSE(failed);
}

TEST(Remove, NeverFollowsALink) {
  tarno::testing::TempDir dir;
  const fs::path kept = dir / "kept";
  fs::create_directories(kept / "inside");
  std::ofstream(kept / "inside" / "file") << "x";
  fs::create_directory_symlink(kept, dir / "link");
  ASSERT_TRUE(local_data::remove(dir / "link"));
  // symlink_status looks at the link itself; a plain exists would follow it and answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::exists(kept / "inside" / "file"));

  fs::create_directories(dir / "tree" / "a" / "b");
  std::ofstream(dir / "tree" / "a" / "b" / "f") << "x";
  // A link deep inside the tree has to be unlinked where the walk meets it, not descended into.
  fs::create_directory_symlink(kept, dir / "tree" / "a" / "to-kept");
  ASSERT_TRUE(local_data::remove(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(fs::exists(kept / "inside" / "file"));

  std::ofstream(dir / "plain") << "x";
  ASSERT_TRUE(local_data::remove(dir / "plain"));
  EXPECT_FALSE(fs::exists(dir / "plain"));
  // A path that is already gone counts as success, so a clear can be repeated.
  EXPECT_TRUE(local_data::remove(dir / "never-there"));
}

TEST(Remove, OtherFailuresNameThePath) {
  tarno::testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  // A path through a regular file: not missing, just impossible.
  const fs::path through = dir / "file" / "below";
  auto failed = local_data::remove(through);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Cannot clear " + through.string());
  ASSERT_EQ(failed.error().causes().size(), 1u);
  // The single cause is the system's own text for the error, kept apart from the message that
  // names the path.
  EXPECT_EQ(failed.error().causes()[0], std::make_error_code(std::errc::not_a_directory).message());
}

}  // namespace
