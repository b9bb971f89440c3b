// Opening tarno.sqlite: creation, persistence, the migrations from every
// older schema version, and the files it refuses and leaves alone.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tarno/core/storage/search.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/platform/random.hpp"
#include "raw_sqlite.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

using tarno::core::storage::Store;
namespace fs = std::filesystem;

using Raw = tarno::core::testing::RawSqlite;

// Prepares database files in various states, opens them with Store::open and checks what became of
// them, largely through a separate raw SQLite connection so that the store does not vouch for
// itself. The make_ helpers build the starting states and let go of the file before they return.
// Migration tests then compare schema texts, rows and backup copies, while refusal tests compare
// the file's bytes before and after. The StoreOpen fixture gives each test an empty directory, and
// the database exists only once the test makes it.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Directory order is unspecified, so a test that reads the first name checks first that there is
// exactly one.
std::vector<std::string> backups_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("tarno.pre-schema-")) names.push_back(name);
  }
  return names;
}

constexpr const char* kHost1 =
    R"({"id":"h1","name":"Web","address":"web.example.com","port":2222,"username":"deploy","group":"prod"})";
constexpr const char* kHost2 = R"({"id":"h2","name":"Db","address":"10.0.0.5"})";
constexpr const char* kDraft =
    R"({"id":"d1","target":"local","path":"/tmp/a.txt","text":"new","saved_text":"old","remote_revision":"r1","version":3})";
// The second id is written without hyphens, to show that the migration brings ids into the
// canonical form.
constexpr const char* kFavorites =
    R"([{"id":"11111111-1111-4111-8111-111111111111","title":"List","command":"ls -la"},)"
    R"({"id":"22222222222242228222222222222222","title":"Disk","command":"df -h"}])";

// A database as an older Tarno left it: the record table, two hosts, a draft
// kept as a record, the favorites list, and the given schema version.
void make_legacy(const fs::path& path, int version) {
  Raw raw(path);
  raw.exec("CREATE TABLE metadata (kind TEXT NOT NULL,id TEXT NOT NULL,data TEXT NOT NULL,PRIMARY KEY(kind,id))");
  // The JSON is spliced straight into the SQL, so these constants must not contain a single quote.
  raw.exec(std::string("INSERT INTO metadata VALUES('hosts','h1','") + kHost1 + "')");
  raw.exec(std::string("INSERT INTO metadata VALUES('hosts','h2','") + kHost2 + "')");
  raw.exec(std::string("INSERT INTO metadata VALUES('drafts','d1','") + kDraft + "')");
  raw.exec(std::string("INSERT INTO metadata VALUES('favorites','global','") + kFavorites + "')");
  raw.exec("PRAGMA user_version=" + std::to_string(version));
}

// A database of schema version 4 as this build leaves it, with hosts
// written and rewritten.
void make_version_4(const fs::path& path) {
  auto store = Store::open(path);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(store->put_text("hosts", "h1", kHost1));
  ASSERT_TRUE(store->put_text("hosts", "h2", kHost2));
  ASSERT_TRUE(store->put_text("hosts", "h2", R"({"id":"h2","name":"Db","address":"db.internal"})"));
}

// The host search index as schema version 3 made it and version 4 keeps it:
// the copy of the hosts' fields, its FTS5 index, the view of the host rows
// and the five triggers, each as its text is stored.
const std::vector<std::string> kSearchSchema = {
    "host_search\n"
    "CREATE VIRTUAL TABLE host_search USING fts5(\n"
    "  name, address, username, group_name, endpoint, id,\n"
    "  content='host_search_fields', content_rowid='rowid', tokenize='trigram'\n"
    ")",
    "host_search_delete\n"
    "CREATE TRIGGER host_search_delete AFTER DELETE ON host_search_fields BEGIN\n"
    "  INSERT INTO host_search(host_search, rowid, name, address, username, group_name, endpoint, id)\n"
    "  VALUES ('delete', old.rowid, old.name, old.address, old.username, old.group_name, old.endpoint, old.id);\n"
    "END",
    "host_search_fields\n"
    "CREATE TABLE host_search_fields (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  name TEXT NOT NULL,\n"
    "  address TEXT NOT NULL,\n"
    "  username TEXT NOT NULL,\n"
    "  group_name TEXT NOT NULL,\n"
    "  endpoint TEXT NOT NULL\n"
    ")",
    "host_search_insert\n"
    "CREATE TRIGGER host_search_insert AFTER INSERT ON host_search_fields BEGIN\n"
    "  INSERT INTO host_search(rowid, name, address, username, group_name, endpoint, id)\n"
    "  VALUES (new.rowid, new.name, new.address, new.username, new.group_name, new.endpoint, new.id);\n"
    "END",
    "metadata_host_delete\n"
    "CREATE TRIGGER metadata_host_delete AFTER DELETE ON metadata WHEN old.kind = 'hosts' BEGIN\n"
    "  DELETE FROM host_search_fields WHERE id = old.id;\n"
    "END",
    "metadata_host_insert\n"
    "CREATE TRIGGER metadata_host_insert AFTER INSERT ON metadata WHEN new.kind = 'hosts' BEGIN\n"
    "  INSERT INTO host_search_fields(id, name, address, username, group_name, endpoint)\n"
    "  SELECT id, name, address, username, group_name, endpoint FROM metadata_host_search_values WHERE id = "
    "new.id;\n"
    "END",
    "metadata_host_search_values\n"
    "CREATE VIEW metadata_host_search_values AS\n"
    "SELECT id, name, address, username, group_name,\n"
    "       CASE WHEN username = '' THEN '' ELSE username || '@' END || address || ':' || port AS endpoint\n"
    "FROM (\n"
    "  SELECT id,\n"
    "         coalesce(json_extract(data, '$.name'), '') AS name,\n"
    "         coalesce(json_extract(data, '$.address'), '') AS address,\n"
    "         coalesce(json_extract(data, '$.username'), '') AS username,\n"
    "         coalesce(json_extract(data, '$.group'), '') AS group_name,\n"
    "         coalesce(json_extract(data, '$.port'), 22) AS port\n"
    "  FROM metadata WHERE kind = 'hosts'\n"
    ")",
    "metadata_host_update\n"
    "CREATE TRIGGER metadata_host_update AFTER UPDATE OF data ON metadata\n"
    "WHEN new.kind = 'hosts' AND old.data IS NOT new.data BEGIN\n"
    "  DELETE FROM host_search_fields WHERE id = old.id;\n"
    "  INSERT INTO host_search_fields(id, name, address, username, group_name, endpoint)\n"
    "  SELECT id, name, address, username, group_name, endpoint FROM metadata_host_search_values WHERE id = "
    "new.id;\n"
    "END",
};

// Every trigger and view of the file and the index's tables, with their
// stored texts.
std::vector<std::string> search_schema(const fs::path& path) {
  // The result has the shape and order of kSearchSchema, and whitespace counts in the comparison.
  // The tables FTS5 makes for itself, such as host_search_data, are neither triggers nor views and
  // are not named, so they stay out.
  return Raw(path).column(
      "SELECT name||char(10)||sql FROM sqlite_schema WHERE type IN ('trigger','view') OR name IN "
      "('host_search','host_search_fields') ORDER BY name");
}

// A database of schema version 3: the host index without the favorites table.
void make_version_3(const fs::path& path) {
  { ASSERT_TRUE(Store::open(path)); }
  Raw raw(path);
  // Starts from a current file and takes it back one step: the favorites table goes and the list
  // returns as a record.
  raw.exec("DROP TABLE favorites");
  raw.exec(std::string("INSERT INTO metadata VALUES('favorites','global','") + kFavorites + "')");
  // Not a host: it survives only if the index is not rebuilt.
  raw.exec(
      "INSERT INTO host_search_fields(id,name,address,username,group_name,endpoint) "
      "VALUES('marker','Marker','m','','','m:22')");
  raw.exec("PRAGMA user_version=3");
}

class StoreOpen : public ::testing::Test {
 protected:
  tarno::testing::TempDir dir;
  // Initialised from `dir`, so it must be declared after it.
  fs::path db = dir / "tarno.sqlite";
};

TEST_F(StoreOpen, CreatesTheCurrentSchema) {
  auto store = Store::open(db);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->configuration_revision(), 1u);
  Raw raw(db);
  EXPECT_EQ(raw.one("PRAGMA user_version"), "4");
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  // SQLite keeps the text of the CREATE statement, so even a changed space would show. It is the
  // same statement make_legacy uses for old files.
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_schema WHERE name='metadata'"),
            "CREATE TABLE metadata (kind TEXT NOT NULL,id TEXT NOT NULL,data TEXT NOT NULL,PRIMARY KEY(kind,id))");
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_schema WHERE name='document_drafts'"),
            "CREATE TABLE document_drafts (id TEXT PRIMARY KEY, target TEXT NOT NULL, path TEXT NOT NULL, "
            "remote_revision TEXT NOT NULL, version INTEGER NOT NULL, text BLOB NOT NULL, saved_text BLOB NOT NULL, "
            "UNIQUE(target,path))");
  EXPECT_EQ(search_schema(db), kSearchSchema);
  EXPECT_NE(raw.one("SELECT sql FROM sqlite_schema WHERE name='favorites'").find("STRICT"), std::string::npos);
  // A new file has no earlier content worth a copy.
  EXPECT_TRUE(backups_in(dir.path()).empty());
}

TEST_F(StoreOpen, RecordsPersistAcrossReopening) {
  {
    // The block closes the first store, so what follows is read from the file and not from a live
    // connection.
    auto store = Store::open(db);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put("settings", "global", tarno::json::Value{{"font_size", 16}}));
    ASSERT_TRUE(store->put("hosts", "h1", tarno::json::parse(kHost1).value()));
    ASSERT_TRUE(store->put("cloud_local", "signed_in", tarno::core::storage::Marker{}));
  }
  auto store = Store::open(db);
  ASSERT_TRUE(store) << store.error().message();
  // The revision lives in memory only.
  EXPECT_EQ(store->configuration_revision(), 1u);
  auto settings = store->get<tarno::json::Value>("settings", "global");
  // Two checks in one: that the read succeeded, and that the record was there.
  ASSERT_TRUE(settings && *settings);
  EXPECT_EQ((**settings)["font_size"], 16);
  auto marker = store->get<tarno::core::storage::Marker>("cloud_local", "signed_in");
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->has_value());
  EXPECT_EQ(store->list<tarno::json::Value>("hosts")->size(), 1u);
  // The store was given only the host record; the triggers wrote this row, joining username,
  // address and port.
  EXPECT_EQ(Raw(db).one("SELECT endpoint FROM host_search_fields WHERE id='h1'"), "deploy@web.example.com:2222");
}

TEST_F(StoreOpen, InMemoryStoreServesReadsOnTheWriter) {
  // In SQLite each plain ":memory:" connection is a database of its own. A second connection for
  // reads would see none of the rows, so the get has to run on the connection that wrote them.
  auto store = Store::open(":memory:");
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(store->put("hosts", "a", tarno::json::Value{{"name", "A"}}));
  auto got = store->get<tarno::json::Value>("hosts", "a");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)["name"], "A");
}

struct Legacy {
  int version;
  // Whether opening a file of this version leaves a backup copy beside it. Version 0 leaves none,
  // although the file holds rows.
  bool backup;
};

// StoreOpen is already a ::testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class StoreMigration : public StoreOpen, public ::testing::WithParamInterface<Legacy> {};

TEST_P(StoreMigration, BringsTheFileToTheCurrentSchema) {
  const Legacy legacy = GetParam();
  make_legacy(db, legacy.version);

  auto store = Store::open(db);
  ASSERT_TRUE(store) << store.error().message();
  Raw raw(db);
  EXPECT_EQ(raw.one("PRAGMA user_version"), "4");
  EXPECT_EQ(search_schema(db), kSearchSchema);

  // The host index holds the hosts stored before, with their endpoints.
  EXPECT_EQ(raw.column("SELECT id||' '||endpoint||' '||group_name FROM host_search_fields ORDER BY id"),
            (std::vector<std::string>{"h1 deploy@web.example.com:2222 prod", "h2 10.0.0.5:22 "}));
  // The trigram tokenizer finds any piece of three or more characters inside a word, so "xampl"
  // hits web.example.com. The inner quotes make it one FTS5 string.
  EXPECT_EQ(raw.column("SELECT id FROM host_search WHERE host_search MATCH '\"xampl\"'"),
            (std::vector<std::string>{"h1"}));

  // Favorites moved in array order, ids in the canonical form, and the record is gone.
  EXPECT_EQ(raw.column("SELECT id||' '||title||' '||command FROM favorites ORDER BY position"),
            (std::vector<std::string>{"11111111-1111-4111-8111-111111111111 List ls -la",
                                      "22222222-2222-4222-8222-222222222222 Disk df -h"}));
  // Were the record left behind, the favorites would exist twice.
  EXPECT_EQ(raw.one("SELECT count(*) FROM metadata WHERE kind='favorites'"), "0");

  // The draft kept as a record moved into its table.
  auto draft = store->document_get("d1");
  ASSERT_TRUE(draft && *draft);
  EXPECT_EQ((*draft)->text, "new");
  EXPECT_EQ((*draft)->saved_text, "old");
  EXPECT_EQ((*draft)->version, 3u);
  // An empty count shows that the draft was moved, not copied.
  EXPECT_EQ(raw.one("SELECT count(*) FROM metadata WHERE kind='drafts'"), "0");

  const auto backups = backups_in(dir.path());
  // Version 0 is done here; the checks below are about the copy.
  if (!legacy.backup) {
    EXPECT_TRUE(backups.empty());
    return;
  }
  ASSERT_EQ(backups.size(), 1u);
  // The name carries the old version and a canonical UUID.
  const std::string prefix = "tarno.pre-schema-" + std::to_string(legacy.version) + "-";
  ASSERT_TRUE(backups[0].starts_with(prefix) && backups[0].ends_with(".sqlite")) << backups[0];
  // The 7 is the length of ".sqlite"; the line above has made sure of both ends. For version 1 the
  // prefix has 19 characters, so a name of 62 leaves 62 - 19 - 7 = 36, the length of a hyphenated
  // UUID.
  const std::string uuid = backups[0].substr(prefix.size(), backups[0].size() - prefix.size() - 7);
  auto parsed = tarno::platform::parse_uuid(uuid);
  ASSERT_TRUE(parsed) << backups[0];
  // Parsing alone would not prove the spelling; formatting the value again and getting the same
  // text does.
  EXPECT_EQ(tarno::platform::format_uuid(*parsed), uuid);
  // The copy is the database as it was: old version, old rows, no new tables.
  Raw copy(dir / backups[0]);
  EXPECT_EQ(copy.one("PRAGMA user_version"), std::to_string(legacy.version));
  // Two hosts, one draft and one favorites record make four.
  EXPECT_EQ(copy.one("SELECT count(*) FROM metadata WHERE kind IN ('hosts','drafts','favorites')"), "4");
  EXPECT_EQ(copy.one("SELECT count(*) FROM sqlite_schema WHERE name IN ('favorites','host_search','document_drafts')"),
            "0");
}

// Version 3 is not listed, since its file already has the host index and make_legacy builds none;
// it has a test of its own.
INSTANTIATE_TEST_SUITE_P(Versions, StoreMigration,
                         ::testing::Values(Legacy{0, false}, Legacy{1, true}, Legacy{2, true}),
                         [](const auto& info) { return "from_version_" + std::to_string(info.param.version); });

TEST_F(StoreOpen, VersionThreeRunsOnlyTheFavoritesMigration) {
  make_version_3(db);
  auto store = Store::open(db);
  ASSERT_TRUE(store) << store.error().message();
  Raw raw(db);
  EXPECT_EQ(raw.one("PRAGMA user_version"), "4");
  // No metadata row stands behind the marker, so an index rebuilt from the host records would have
  // lost it.
  EXPECT_EQ(raw.one("SELECT name FROM host_search_fields WHERE id='marker'"), "Marker");
  EXPECT_EQ(search_schema(db), kSearchSchema);
  EXPECT_EQ(raw.one("SELECT count(*) FROM favorites"), "2");
  // Unlike versions 1 and 2, version 3 is migrated without a backup.
  EXPECT_TRUE(backups_in(dir.path()).empty());
}

std::vector<std::string> search_ids(Store& store, const char* text) {
  std::vector<std::string> ids;
  // The query is dereferenced unchecked, so callers must pass a text that makes a valid query.
  auto hits = tarno::core::storage::search_hosts(store, *tarno::core::search::SearchQuery::create(text), 100);
  EXPECT_TRUE(hits) << hits.error().message();
  // EXPECT_TRUE lets the function go on after a failure, so the result is checked again before it
  // is read.
  if (hits)
    for (const auto& hit : *hits) ids.push_back(hit.id);
  return ids;
}

TEST_F(StoreOpen, VersionFourOpensAsItIsAndItsIndexFollowsLaterWrites) {
  make_version_4(db);
  // Takes the copied host fields with their rowids and the raw blocks of the FTS5 index in hex.
  // Equal snapshots mean the index was not rebuilt, even into one that answers the same. Each call
  // opens and closes its own connection.
  const auto index = [&] {
    return Raw(db).column(
        "SELECT rowid||' '||id||' '||endpoint FROM host_search_fields UNION ALL "
        "SELECT id||' '||hex(block) FROM host_search_data ORDER BY 1");
  };
  // Has to be taken before the store opens the file, or there would be nothing to compare with.
  const auto before = index();
  auto store = Store::open(db);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(index(), before);
  Raw raw(db);
  EXPECT_EQ(raw.one("PRAGMA user_version"), "4");
  EXPECT_EQ(search_schema(db), kSearchSchema);
  EXPECT_EQ(search_ids(*store, "db.int"), std::vector<std::string>{"h2"});
  // The address h2 had before it was rewritten must be gone from the index, not just joined by the
  // new one.
  EXPECT_TRUE(search_ids(*store, "10.0.0.5").empty());
  // Rows written after the opening keep the index right, the large
  // unsearchable ones included.
  ASSERT_TRUE(store->put_text("hosts", "h1", R"({"id":"h1","name":"Web","address":"new.example.org"})"));
  ASSERT_TRUE(store->put_text("sync_state", "replica", std::string(R"({"a":")") + std::string(200000, 'x') + "\"}"));
  // Same length, other content, so this is a real change of a large row. Its kind is not hosts, so
  // the triggers must leave the index alone.
  ASSERT_TRUE(store->put_text("sync_state", "replica", std::string(R"({"a":")") + std::string(200000, 'y') + "\"}"));
  EXPECT_EQ(search_ids(*store, "new.exa"), std::vector<std::string>{"h1"});
  EXPECT_TRUE(search_ids(*store, "web.exa").empty());
  EXPECT_EQ(search_ids(*store, "db.int"), std::vector<std::string>{"h2"});
  // The FTS5 self-check. With rank 1 it also compares the index with the table it takes its
  // content from, and a mismatch makes the statement fail.
  raw.exec("INSERT INTO host_search(host_search, rank) VALUES('integrity-check', 1)");
}

TEST_F(StoreOpen, MalformedLegacyFavoritesAreMovedElementByElement) {
  make_legacy(db, 2);
  // Of the eight elements only the first and the last move. Those between are, in turn, no object,
  // without a valid UUID, without a command, with a number for a title, a repeat of the first id
  // and a repeat of the first command "a". Each is dropped alone, and for repeats the earlier one
  // wins.
  Raw(db).exec(R"(UPDATE metadata SET data='[)"
               R"({"id":"11111111-1111-4111-8111-111111111111","title":"One","command":"a"},)"
               R"("not an object",)"
               R"({"id":"not-a-uuid","title":"Bad id","command":"b"},)"
               R"({"id":"33333333-3333-4333-8333-333333333333","title":"No command"},)"
               R"({"id":"44444444-4444-4444-8444-444444444444","title":7,"command":"c"},)"
               R"({"id":"11111111-1111-4111-8111-111111111111","title":"Same id","command":"d"},)"
               R"({"id":"55555555-5555-4555-8555-555555555555","title":"Same command","command":"a"},)"
               R"({"id":"66666666-6666-4666-8666-666666666666","title":"Two","command":"e"}]')"
               R"( WHERE kind='favorites')");
  auto store = Store::open(db);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(Raw(db).column("SELECT title FROM favorites ORDER BY position"), (std::vector<std::string>{"One", "Two"}));
}

TEST_F(StoreOpen, AFavoritesRecordThatIsNoListMovesNothing) {
  make_legacy(db, 2);
  // Cut-off JSON in the favorites does not stop the opening: the version still reaches 4 with an
  // empty table. A host row that cannot be read, by contrast, fails the migration.
  Raw(db).exec("UPDATE metadata SET data='{\"broken\":' WHERE kind='favorites'");
  auto store = Store::open(db);
  ASSERT_TRUE(store) << store.error().message();
  Raw raw(db);
  EXPECT_EQ(raw.one("SELECT count(*) FROM favorites"), "0");
  EXPECT_EQ(raw.one("PRAGMA user_version"), "4");
}

// Version 5 included: a development build wrote it once, with search
// triggers of its own, which no other build knows.
TEST_F(StoreOpen, RefusesANewerSchemaWithoutTouchingIt) {
  // 5 is the first version past the known 4, and 2147483647 is the largest value the signed 32-bit
  // user_version can hold.
  for (const int version : {5, 6, 2147483647}) {
    SCOPED_TRACE(version);
    // A directory for each version, so that no file or backup of one round is seen in the next.
    const tarno::testing::TempDir here;
    const fs::path file = here / "tarno.sqlite";
    make_legacy(file, version);
    const std::string before = bytes_of(file);
    auto store = Store::open(file);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "The configuration database " + file.string() + " has schema version " +
                                           std::to_string(version) +
                                           ", which this version of Tarno does not know (it knows up to 4)");
    EXPECT_EQ(bytes_of(file), before);
    // A log beside the file would show that it had been opened in WAL mode before its version was
    // refused.
    EXPECT_FALSE(fs::exists(here / "tarno.sqlite-wal"));
    EXPECT_TRUE(backups_in(here.path()).empty());
  }
}

TEST_F(StoreOpen, RefusesAFileThatIsNotADatabase) {
  {
    std::ofstream out(db, std::ios::binary);
    // A fixed pattern, the same in every run. Its first byte is 0, so it cannot pass for the
    // SQLite header. The file must not be empty, because SQLite takes an empty file for a new
    // database.
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 7919) % 251));
  }
  const std::string before = bytes_of(db);
  auto store = Store::open(db);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("cannot be read"), std::string::npos) << store.error().message();
  EXPECT_NE(store.error().message().find(db.string()), std::string::npos);
  EXPECT_EQ(bytes_of(db), before);
  EXPECT_FALSE(fs::exists(dir / "tarno.sqlite-wal"));
}

TEST_F(StoreOpen, RefusesADamagedDatabaseWithoutTouchingIt) {
  {
    Raw raw(db);
    raw.exec("CREATE TABLE metadata (kind TEXT NOT NULL,id TEXT NOT NULL,data TEXT NOT NULL,PRIMARY KEY(kind,id))");
    // One transaction for all the rows, which spares a commit for each of the 2000 inserts.
    raw.exec("BEGIN");
    // 2000 rows of 200 characters come to at least 400,000 bytes, so the middle of the file lies
    // far from the header and the junk fits inside.
    for (int i = 0; i < 2000; ++i)
      raw.exec("INSERT INTO metadata VALUES('audit','" + std::to_string(100000 + i) + "','" + std::string(200, 'x') +
               "')");
    raw.exec("COMMIT");
    // Marked as current, so no migration is due and the refusal can only come from the damage.
    raw.exec("PRAGMA user_version=4");
  }
  {
    // Scribble over the middle of the file, well past the header page.
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    // The first page stays intact, so the file still looks like a database of version 4 and the
    // damage shows only when its pages are read.
    file.seekp(static_cast<std::streamoff>(fs::file_size(db) / 2));
    const std::string junk(8192, '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // Read after the scribbling: the damaged file is what must stay as it is.
  const std::string before = bytes_of(db);
  auto store = Store::open(db);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("cannot be read"), std::string::npos) << store.error().message();
  EXPECT_EQ(bytes_of(db), before);
}

TEST_F(StoreOpen, AFailedMigrationKeepsTheFileAndItsBackup) {
  make_legacy(db, 2);
  // A host row the index cannot read makes the host search migration fail.
  Raw(db).exec("INSERT INTO metadata VALUES('hosts','broken','{not json')");
  auto store = Store::open(db);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("host search migration"), std::string::npos) << store.error().message();
  Raw raw(db);
  // Version, rows and tables are all as before the attempt, so a half-done migration leaves
  // nothing behind and the next opening starts from version 2 again.
  EXPECT_EQ(raw.one("PRAGMA user_version"), "2");
  EXPECT_EQ(raw.one("SELECT count(*) FROM metadata WHERE kind='hosts'"), "3");
  EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_schema WHERE name IN ('host_search','favorites')"), "0");
  const auto backups = backups_in(dir.path());
  // The copy is made before the migration runs, so it is there even though the migration failed.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(Raw(dir / backups[0]).one("SELECT count(*) FROM metadata WHERE kind='hosts'"), "3");
}

TEST_F(StoreOpen, LegacyDraftsThatDoNotReadOrFitStayAndTheStoreOpens) {
  make_legacy(db, 2);
  // Lacks the path, the texts, the revision and the version, so it cannot be read as a draft.
  constexpr const char* kUnreadable = R"({"id":"d2","target":"t"})";
  // Complete but for its version of 9223372036854775808, which is 2^63 and one more than a signed
  // 64-bit SQLite INTEGER can hold.
  constexpr const char* kTooNew =
      R"({"id":"d4","target":"local","path":"/d4","text":"","saved_text":"","remote_revision":"",)"
      R"("version":9223372036854775808})";
  Raw(db).exec(std::string("INSERT INTO metadata VALUES('drafts','d2','") + kUnreadable + "')");
  Raw(db).exec(std::string("INSERT INTO metadata VALUES('drafts','d4','") + kTooNew + "')");
  auto store = Store::open(db);
  ASSERT_TRUE(store) << store.error().message();
  auto moved = store->document_get("d1");
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->version, 3u);
  Raw raw(db);
  // The inner query sorts first, because group_concat by itself promises no order.
  EXPECT_EQ(raw.one("SELECT group_concat(id) FROM (SELECT id FROM metadata WHERE kind='drafts' ORDER BY id)"), "d2,d4");
  // A draft that stays must keep its text unchanged, since the record is the only place that still
  // holds it.
  EXPECT_EQ(raw.one("SELECT data FROM metadata WHERE kind='drafts' AND id='d2'"), kUnreadable);
  EXPECT_EQ(raw.one("SELECT data FROM metadata WHERE kind='drafts' AND id='d4'"), kTooNew);
  EXPECT_EQ(raw.one("SELECT count(*) FROM document_drafts"), "1");
}

TEST_F(StoreOpen, LegacyDraftsThatClashStayAndTheRestMoves) {
  // The file claims the current version, so the test also shows that leftover drafts are moved at
  // opening whatever the version says.
  make_legacy(db, 4);
  Raw raw(db);
  raw.exec(
      "CREATE TABLE document_drafts (id TEXT PRIMARY KEY, target TEXT NOT NULL, path TEXT NOT NULL, remote_revision "
      "TEXT NOT NULL, version INTEGER NOT NULL, text BLOB NOT NULL, saved_text BLOB NOT NULL, UNIQUE(target,path))");
  // d1 of the legacy rows holds the same file as "kept"; d5 has kept's id.
  raw.exec("INSERT INTO document_drafts VALUES('kept','local','/tmp/a.txt','',1,x'',x'')");
  // Clashes with nothing and moves; the unknown field "extra" does not stop it.
  raw.exec(
      R"(INSERT INTO metadata VALUES('drafts','d3','{"id":"d3","target":"local","path":"/b","text":"b","saved_text":"",)"
      R"("remote_revision":"","version":1,"extra":true}'))");
  // The row's id is d5 but the JSON inside says "kept", and the inner id is the one that counts.
  // Going by the row's id, nothing would clash and the draft would move.
  raw.exec(R"(INSERT INTO metadata VALUES('drafts','d5','{"id":"kept","target":"local","path":"/c","text":"c",)"
           R"("saved_text":"","remote_revision":"","version":2}'))");
  auto store = Store::open(db);
  ASSERT_TRUE(store) << store.error().message();
  auto list = store->document_list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["id"], "d3");
  EXPECT_EQ((*list)[1]["id"], "kept");
  // Still the old path and not /c from d5: a clash never overwrites the draft already in the
  // table.
  EXPECT_EQ((*list)[1]["path"], "/tmp/a.txt");
  // Both clashing records stay where they were, so no text is lost, and d3 is gone from here
  // because it moved.
  EXPECT_EQ(raw.one("SELECT group_concat(id) FROM (SELECT id FROM metadata WHERE kind='drafts' ORDER BY id)"), "d1,d5");
  EXPECT_EQ(raw.one("SELECT data FROM metadata WHERE kind='drafts' AND id='d1'"), kDraft);
}

TEST_F(StoreOpen, AMissingDirectoryFailsWithTheReason) {
  // Opening does not create missing parent directories; it fails with an error instead.
  auto store = Store::open(dir / "absent" / "tarno.sqlite");
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("cannot be opened"), std::string::npos) << store.error().message();
}

}  // namespace
