// The SQL client's text services and write checks: completion, quoting,
// cursors in UTF-16 units, formatting, catalog literals and grouping, the
// CSV reader, and the checks and statements of imports and edit batches.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarno/core/database/catalog.hpp"
#include "tarno/core/database/editor.hpp"
#include "tarno/core/database/rows.hpp"

namespace tarno::core::database {
namespace {

using E = DatabaseEngine;
using protocol::database::DatabaseCatalog;
using protocol::database::DatabaseColumn;

// The objects are listed with audit first and users last, so the order of the completions cannot
// simply be the order given here. The column named order is a keyword and has to come back quoted.
// A column's second flag marks it as part of the key.
DatabaseCatalog shop_catalog() {
  DatabaseCatalog catalog;
  catalog.database = "shop";
  catalog.search_path = {"public"};
  DatabaseObject users{"public", "users", "table", {}, false};
  users.columns = {{"id", "integer", false, true, std::nullopt}, {"email", "text", true, false, std::nullopt}};
  DatabaseObject orders{"public", "orders", "table", {}, false};
  orders.columns = {{"order", "integer", false, true, std::nullopt}, {"user_id", "integer", true, false, std::nullopt}};
  DatabaseObject report{"audit", "report", "view", {}, false};
  catalog.objects = {report, orders, users};
  return catalog;
}

// Takes the text that would be inserted, in the order offered, so quoting and ranking are compared
// together.
std::vector<std::string> inserts(const protocol::database::DatabaseCompletion& c) {
  std::vector<std::string> out;
  for (const auto& item : c.items) out.push_back(item.insert);
  return out;
}

TEST(DatabaseCompletion, OffersWhatTheClauseTakes) {
  const auto index = editor::completion_catalog(shop_catalog());
  ASSERT_EQ(index.schemas.front().name, "public") << "the search path comes first";
  // After WHERE the columns of the named table lead, and an alias with a dot narrows them to its
  // own table. After FROM come the tables of the search path, then those of other schemas, then
  // the schema names; "audit." leaves only that schema's objects.
  const struct {
    std::string sql;
    std::vector<std::string> first;  // the leading inserts
  } cases[] = {
      {"SELECT * FROM users WHERE ", {"id", "email"}},
      {"SELECT * FROM users u WHERE u.", {"id", "email"}},
      {"select * from users u join orders o on o.", {"\"order\"", "user_id"}},
      {"SELECT * FROM users WHERE em", {"email"}},
      {"SELECT * FROM ", {"orders", "users", "report", "public", "audit"}},
      {"SELECT * FROM users, o", {"orders"}},
      {"SELECT * FROM audit.", {"report"}},
      {"sel", {"SELECT"}},
  };
  for (const auto& c : cases) {
    // The cursor is at the end of the text; these texts are ASCII, so the byte count is also the
    // UTF-16 count.
    auto done = editor::complete(E::postgresql, c.sql, c.sql.size(), index);
    ASSERT_TRUE(done) << c.sql << ": " << done.error().message;
    auto got = inserts(*done);
    // Cuts the result to the expected length, so later items are ignored. A shorter result stays
    // short and fails the comparison.
    got.resize(std::min(got.size(), c.first.size()));
    EXPECT_EQ(got, c.first) << c.sql;
  }
  // The text is 30 units long and ends in a dot, so the word being completed is empty: start and
  // end are both 30 and nothing is replaced.
  auto dotted = editor::complete(E::postgresql, "select * from users u where u.", 30, index);
  EXPECT_EQ(dotted->start, 30u);
  EXPECT_EQ(dotted->end, 30u);
  // Position 41 is just after ON, one before the end. The doubled backtick is read back as one,
  // and a table written without a schema carries none instead of a guessed one.
  auto refs = editor::completion_references(E::mysql, "SELECT * FROM app.`my``t` x JOIN users ON ", 41);
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, (std::set<editor::TableReference>{{"app", "my`t"}, {std::nullopt, "users"}}));
}

TEST(DatabaseCompletion, PrefixesCursorsAndLimits) {
  DatabaseCatalog wide;
  DatabaseObject t{"main", "t", "table", {}, false};
  // Fifty columns alone exceed the list's limit, so the 35 below is the cap and not the number of
  // matches.
  for (int i = 0; i < 50; ++i) t.columns.push_back({"c" + std::to_string(i), "text", true, false, std::nullopt});
  wide.objects = {t};
  const auto index = editor::completion_catalog(wide);
  auto many = editor::complete(E::sqlite, "SELECT * FROM t WHERE ", 22, index);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->items.size(), 35u);
  // SET shares only its first two letters with SEL, so it must not be offered as a near match.
  auto set = editor::complete(E::sqlite, "SEL", 3, index);
  for (const auto& item : set->items) EXPECT_NE(item.label, "SET");
  // An emoji is two UTF-16 units and four bytes.
  const std::string emoji = "\xf0\x9f\x98\x80 SELECT";
  // Position 1 falls between the two halves of the emoji, where no character starts, so it is
  // refused instead of rounded.
  EXPECT_EQ(editor::complete(E::sqlite, emoji, 1, index).error().code, "database_cursor");
  auto after = editor::complete(E::sqlite, emoji, 2, index);
  ASSERT_TRUE(after);
  // The emoji is a word character: the word is the emoji itself.
  EXPECT_EQ(after->start, 0u);
  EXPECT_EQ(after->end, 2u);
  // The text has one unit, so 1 would be its end and 2 lies past it.
  EXPECT_EQ(editor::complete(E::sqlite, "x", 2, index).error().code, "database_cursor");
  // One byte more than 128 * 1024, refused for its size although the cursor at 0 is valid.
  EXPECT_EQ(editor::complete(E::sqlite, std::string(131'073, ' '), 0, index).error().message,
            "The SQL editor text is too large.");
}

TEST(DatabaseCompletion, QuotesNamesThatAreNotPlain) {
  // PostgreSQL folds unquoted names to lower case, so Users needs quotes there but not in MySQL.
  // Keywords, a leading digit, a space and a no-break space call for quotes as well, while an
  // accented letter does not. The quote character itself is doubled inside. The literal with the
  // no-break space is split because b is a hex digit and would otherwise join the escape before
  // it.
  const struct {
    E engine;
    std::string name, inserted;
  } cases[] = {
      {E::postgresql, "users", "users"},
      {E::postgresql, "Users", "\"Users\""},
      {E::mysql, "Users", "Users"},
      {E::sqlite, "order", "\"order\""},
      {E::mysql, "a`b", "`a``b`"},
      {E::postgresql, "a\"; DROP", "\"a\"\"; DROP\""},
      {E::postgresql, "caf\xc3\xa9", "caf\xc3\xa9"},
      {E::postgresql, "1st", "\"1st\""},
      {E::sqlite,
       "a\xc2\xa0"
       "b",
       "\"a\xc2\xa0"
       "b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(editor::quoted_identifier(c.engine, c.name), c.inserted) << c.name;
  // The ideographic space is no identifier character although it lies outside ASCII.
  EXPECT_FALSE(editor::identifier_char(U'\u3000'));
  EXPECT_TRUE(editor::identifier_char(U'\u00e9'));
}

TEST(DatabaseEditor, FormatsClausesAndRefusesWhatDoesNotTokenize) {
  // Each clause moves to its own line with its keywords in capitals, spacing is evened out, and
  // the string and the comment stay as written. The break after "-- c" has to remain, or ORDER BY
  // would become part of the comment.
  auto text = editor::format(E::postgresql,
                             "select a, count(*) from t  join u on u.id=t.id where a = 'x y' -- c\n"
                             "order by a");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "SELECT a, count(*)\nFROM t\nJOIN u ON u.id = t.id\nWHERE a = 'x y' -- c\nORDER BY a");
  // The first 12 characters cover SELECT and the quoted name, whose inner space must not split it.
  EXPECT_EQ(editor::format(E::mysql, "select `a b` from t")->substr(0, 12), "SELECT `a b`");
  // An open string cannot be tokenized, while blank text fails earlier in meaning, as no SQL at
  // all, with its own code.
  EXPECT_EQ(editor::format(E::postgresql, "select 'open").error().code, "database_format");
  EXPECT_EQ(editor::format(E::sqlite, "   ").error().code, "database_sql");
}

TEST(DatabaseCatalog, LiteralsAndComparisonsCarryNamesAsData) {
  // PostgreSQL and MySQL get the name as hex, so its apostrophe appears only as 27 and cannot end
  // a literal. SQLite gets an ordinary literal with the apostrophe doubled.
  EXPECT_EQ(catalog::literal(E::postgresql, "O'Brien"), "convert_from(decode('4f27427269656e','hex'),'UTF8')");
  EXPECT_EQ(catalog::literal(E::mysql, "O'Brien"), "CONVERT(X'4f27427269656e' USING utf8mb4)");
  EXPECT_EQ(catalog::literal(E::sqlite, "O'Brien"), "'O''Brien'");
  EXPECT_EQ(catalog::equals(E::postgresql, "n.nspname", "a"),
            "n.nspname::text=convert_from(decode('61','hex'),'UTF8')");
  // MySQL's plain comparison follows the collation, which may ignore case; the BINARY comparison
  // beside it demands the same bytes.
  EXPECT_EQ(catalog::equals(E::mysql, "t.TABLE_NAME", "a"),
            "(t.TABLE_NAME=CONVERT(X'61' USING utf8mb4) AND BINARY t.TABLE_NAME=BINARY CONVERT(X'61' USING utf8mb4))");
  // Each row is one column of an object, with the object's own cells repeated. The rows of b are
  // separated by a, whose empty column cells stand for an object without columns.
  const std::vector<Cells> rows = {
      {"s", "b", "table", "id", "int", "0", "1", std::nullopt, "0"},
      {"s", "a", "view", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"s", "b", "table", "x", "text", "1", "0", "'d'", "1"},
  };
  // Rows of the same object are merged even when they are not adjacent, and the objects come out
  // with a before b.
  auto objects = catalog::group_objects(rows);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].name, "a");
  EXPECT_TRUE(objects[0].columns.empty());
  // The cells "0" and "1" become false and true, and a missing default stays apart from one that
  // is given.
  EXPECT_EQ(objects[1].columns,
            (std::vector<DatabaseColumn>{{"id", "int", false, true, std::nullopt}, {"x", "text", true, false, "'d'"}}));
  // The two rows of b end in "0" and "1"; the merged object has the flag set.
  EXPECT_TRUE(objects[1].select_columns_only);
}

TEST(DatabaseCsv, ReadsTheRecordGrammar) {
  using desktop_database::parse_csv;
  const std::vector<std::string> columns = {"id", "name"};
  // One input covers the byte order mark, which is dropped, and all three line endings. An
  // unquoted empty field is null, a quoted one is an empty string, and a quoted field may hold
  // commas, doubled quotes and line breaks.
  auto bom = parse_csv("\xef\xbb\xbfid,name\r\n1,\n2,\"\"\r3,\"a,\"\"b\"\"\nc\"", columns);
  ASSERT_TRUE(bom) << bom.error().message;
  EXPECT_EQ(bom->first, columns);
  using R = std::vector<Cell>;
  EXPECT_EQ(bom->second, (std::vector<R>{{"1", std::nullopt}, {"2", ""}, {"3", "a,\"b\"\nc"}}));
  const struct {
    std::string csv;
    std::string code;
    int line;  // of the bad record, 0: none given
  } cases[] = {
      {"id,name\n1,a,b\n", "database.csv_malformed", 2},
      {"id,name\n1,a\n\n", "database.csv_malformed", 3},
      {"id,name\n1,\"a\nb\"\n2,x\"y\n", "database.csv_malformed", 4},
      {"id,name\n1,\"open\n", "database.csv_malformed", 2},
      {"id,id\n1,2\n", "database.csv_headers", 0},
      {"id,Name\n1,2\n", "database.csv_headers", 0},
      {",name\n1,2\n", "database.csv_headers", 0},
      {"", "database.csv_headers", 0},
      {"id,name\n", "database.csv_empty", 0},
      {"id,name\n1,\xff\n", "database.csv_malformed", 2},
      // A bad byte anywhere is found in its own record, quoted or not, and
      // only after the header has been matched and the rows before it read.
      {"id,name\n1,a\n2,\"b\xc3\"\n", "database.csv_malformed", 3},
      {std::string("id,name\n1,\"a\"\"\0\"\n", 17), "database.csv_malformed", 2},
      {"id,nope\n1,\xff\n", "database.csv_headers", 0},
      {"id,name\n1,a,b\n2,\xff\n", "database.csv_malformed", 2},
      {"i\xff,name\n1,2\n", "database.csv_malformed", 1},
  };
  for (const auto& c : cases) {
    auto parsed = parse_csv(c.csv, columns);
    ASSERT_FALSE(parsed) << c.csv;
    EXPECT_EQ(parsed.error().code, c.code) << c.csv;
    // Header and empty-file errors belong to no record, so no line is compared for them.
    if (c.line) {
      EXPECT_EQ(parsed.error().data.value("line", 0), c.line) << c.csv;
    }
    EXPECT_TRUE(parsed.error().data.contains("i18n"));
  }
  std::string rows = "id\n";
  // Five thousand rows are accepted and the next one is refused. The header here names only id, so
  // a file may leave out columns of the table.
  for (int i = 0; i < 5000; ++i) rows += "1\n";
  EXPECT_TRUE(parse_csv(rows, columns));
  EXPECT_EQ(parse_csv(rows + "1\n", columns).error().code, "database.csv_size");
  // Read before the table is known, the rows' error waits for the header.
  auto read = desktop_database::read_csv("id,nope\n1,2,3\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(desktop_database::match_csv(*read, columns).error().code, "database.csv_headers");
  // The same parsed text gives its row error once the header fits: three fields under two columns.
  EXPECT_EQ(desktop_database::match_csv(*read, {"id", "nope"}).error().code, "database.csv_malformed");
  EXPECT_EQ(desktop_database::decode_csv("aWQ=").value(), "id");
  // Base64 without its padding is refused instead of completed.
  EXPECT_EQ(desktop_database::decode_csv("aWQ").error().code, "database.csv_malformed");
  // One character more than 1,398,104, the base64 length of 1 MiB. That length is also invalid
  // base64, so the code shows that the size is checked first.
  EXPECT_EQ(desktop_database::decode_csv(std::string(1'398'105, 'A')).error().code, "database.csv_size");
}

TEST(DatabaseRows, ImportChecksAndCopyData) {
  DatabaseObject t{"s", "t", "table", {{"id", "int", false, true, {}}, {"name", "text", true, false, {}}}, false};
  // Reduces a check to its error code, with an empty string for accepted input.
  const auto check = [&](std::vector<std::string> columns, std::vector<std::vector<Cell>> rows) {
    auto checked = row_import::validate(t, {"x", "s", "t", std::move(columns), std::move(rows)});
    return checked ? std::string() : checked.error().code;
  };
  EXPECT_EQ(check({"id"}, {{"1"}}), "");
  // Column names must match in case; repeated names and an empty list fail with the same code.
  EXPECT_EQ(check({"ID"}, {{"1"}}), "database_import_headers");
  EXPECT_EQ(check({"id", "id"}, {{"1", "1"}}), "database_import_headers");
  EXPECT_EQ(check({}, {{}}), "database_import_headers");
  EXPECT_EQ(check({"id"}, {}), "database_import_invalid");
  // A row must have as many cells as there are columns.
  EXPECT_EQ(check({"id"}, {{"1", "2"}}), "database_import_invalid");
  // The explicit length keeps the zero byte, which would otherwise end the string after a.
  EXPECT_EQ(check({"id"}, {{std::string("a\0b", 3)}}), "database_import_invalid");
  // The cells of all rows share a limit of 1 MiB. A null adds nothing to it, but the single y in
  // the next call goes over.
  EXPECT_EQ(check({"name"}, {{std::string(1'048'576, 'x')}, {std::nullopt}}), "");
  EXPECT_EQ(check({"name"}, {{std::string(1'048'576, 'x')}, {"y"}}), "database_import_invalid");
  // A null is written as nothing between the commas and an empty string as two quotes, so the two
  // stay distinct in the copy data. Other cells are quoted, with quotes doubled and backslashes
  // left alone.
  EXPECT_EQ(row_import::quoted_csv({{"x,y", std::nullopt, ""}, {"a\"b", "\\"}}), "\"x,y\",,\"\"\n\"a\"\"b\",\"\\\"\n");
}

TEST(DatabaseRows, EditChecksAndStatements) {
  DatabaseObject t{"s", "t", "table", {{"id", "int", false, true, {}}, {"name", "text", true, false, {}}}, false};
  using protocol::database::DeleteChange;
  using protocol::database::InsertChange;
  using protocol::database::UpdateChange;
  // The three maps are the key, the values the caller last saw, and the new values.
  const UpdateChange rename{{{"id", "7"}}, {{"name", "old"}}, {{"name", "new"}}};
  // A batch holds 1 to 500 changes. An update needs new values, and its previous values must be
  // for the columns it sets, not the key. Keys must be the table's own and not null, so a delete
  // by name is refused. A cell may have 32,768 bytes but not one more, and unknown columns fail.
  const struct {
    std::vector<DatabaseRecordChange> changes;
    bool valid;
  } cases[] = {
      {{rename}, true},
      {{}, false},
      {std::vector<DatabaseRecordChange>(501, InsertChange{}), false},
      {std::vector<DatabaseRecordChange>(500, InsertChange{}), true},
      {{UpdateChange{{{"id", "7"}}, {}, {}}}, false},
      {{UpdateChange{{{"id", "7"}}, {{"id", "7"}}, {{"name", "x"}}}}, false},
      {{UpdateChange{{{"id", std::nullopt}}, {{"name", "a"}}, {{"name", "x"}}}}, false},
      {{DeleteChange{{{"name", "a"}}}}, false},
      {{InsertChange{{{"name", std::string(32'768, 'x')}}}}, true},
      {{InsertChange{{{"name", std::string(32'769, 'x')}}}}, false},
      {{InsertChange{{{"nope", "x"}}}}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(row_mutations::validate(t, cases[i].changes).has_value(), cases[i].valid) << "case " << i;
  // Without a key no existing row can be singled out, so a delete is refused while an insert is
  // still allowed.
  DatabaseObject keyless{"s", "k", "table", {{"a", "int", true, false, {}}}, false};
  EXPECT_FALSE(row_mutations::validate(keyless, {DeleteChange{{{"a", "1"}}}}));
  EXPECT_TRUE(row_mutations::validate(keyless, {InsertChange{{{"a", "1"}}}}));

  // Quoting each part by itself keeps the semicolon inside the name and doubles the embedded
  // quote.
  const std::string pg_target = row_mutations::table_name(E::postgresql, "my\"s", "t;x");
  EXPECT_EQ(pg_target, "\"my\"\"s\".\"t;x\"");
  const std::map<std::string, std::string> types = {{"id", "integer"}, {"name", "character varying(20)"}};
  // Parameters are numbered as they appear: the new value is $1, the key $2 and the previous value
  // $3. The previous value in the WHERE clause makes the update match nothing if the row has
  // changed since it was read. IS NOT DISTINCT FROM lets a null match a null, which an equals sign
  // would not.
  auto update = row_mutations::statement(E::postgresql, "T", types, rename);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->query_text,
            "UPDATE T SET \"name\" = CAST($1::text AS character varying(20)) WHERE CAST(\"id\" AS TEXT) IS NOT "
            "DISTINCT FROM CAST(CAST($2::text AS integer) AS TEXT) AND CAST(\"name\" AS TEXT) IS NOT DISTINCT FROM "
            "CAST(CAST($3::text AS character varying(20)) AS TEXT)");
  EXPECT_EQ(update->parameters, (std::vector<Cell>{"new", "7", "old"}));
  // PostgreSQL needs the column types for its casts; a column missing from them is reported as a
  // conflict.
  EXPECT_EQ(row_mutations::statement(E::postgresql, "T", {}, rename).error().code, "database_edit_conflict");
  // In MySQL the operator that treats two nulls as equal is used, and the binary casts compare
  // bytes, not by collation.
  EXPECT_EQ(row_mutations::statement(E::mysql, "T", {}, DeleteChange{{{"id", "1"}}})->query_text,
            "DELETE FROM T WHERE CAST(CAST(`id` AS CHAR) AS BINARY) <=> CAST(? AS BINARY)");
  // Columns are written in name order, a before b, whatever order the change lists them in.
  EXPECT_EQ(row_mutations::statement(E::sqlite, "T", {}, InsertChange{{{"b", "2"}, {"a", "1"}}})->query_text,
            "INSERT OR ABORT INTO T (\"a\", \"b\") VALUES (?, ?)");
  // An insert without values takes every default, which MySQL and SQLite spell differently.
  EXPECT_EQ(row_mutations::statement(E::mysql, "T", {}, InsertChange{})->query_text, "INSERT INTO T () VALUES ()");
  EXPECT_EQ(row_mutations::statement(E::sqlite, "T", {}, InsertChange{})->query_text, "INSERT INTO T DEFAULT VALUES");
}

TEST(DatabaseRows, RequestsReadAsRecords) {
  using nlohmann::json;
  // The unknown member extra is ignored, and a JSON null is accepted as a previous value.
  auto mutate = protocol::database::read_rows_mutate(
      json::parse(R"({"id":"s","schema":"a","table":"t","extra":1,"changes":[{"kind":"update","key":{"id":"1"},)"
                  R"("previous":{"b":null,"a":"x"},"values":{"b":"1","a":"y"}}]})"));
  ASSERT_TRUE(mutate) << mutate.error();
  const auto& update = std::get<protocol::database::UpdateChange>(mutate->changes[0]);
  EXPECT_EQ(update.values.begin()->first, "a");
  EXPECT_FALSE(protocol::database::read_rows_mutate(
      json::parse(R"({"id":"s","schema":"a","table":"t","changes":[{"kind":"update","key":{},"values":{}}]})")));
  // An unknown kind of change fails the whole request.
  EXPECT_FALSE(protocol::database::read_rows_mutate(
      json::parse(R"({"id":"s","schema":"a","table":"t","changes":[{"kind":"upsert","values":{}}]})")));
  // A bare number is not converted into a cell; it has to arrive as a string.
  EXPECT_FALSE(protocol::database::read_rows_import(
      json::parse(R"({"id":"s","schema":"a","table":"t","columns":["a"],"rows":[[1]]})")));
}

}  // namespace
}  // namespace tarno::core::database

namespace tarno::core::database {
namespace {

TEST(DatabaseRows, SqliteBatchIsOneTransaction) {
  // The process id keeps parallel runs apart, and a file left by an earlier run with the same id
  // is removed first.
  const auto file = std::filesystem::temp_directory_path() / ("tarno-rows-" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(file);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1,'one'),(2,'two');"
                         "CREATE VIEW w AS SELECT 1",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the calls below, which open the file themselves by its path.
  sqlite3_close(db);
  using protocol::database::DeleteChange;
  using protocol::database::InsertChange;
  using protocol::database::UpdateChange;
  const DatabaseObject t{
      "main", "t", "table", {{"k", "INTEGER", false, true, {}}, {"v", "TEXT", true, false, {}}}, false};
  const kernel::CancellationToken token;
  // The cases run in order on one table and build on each other: row 3 is added first and deleted
  // in the fourth. Writing two over two still counts as a match. In the last case row 2 holds two,
  // not stale, so the update conflicts after an insert in the same batch.
  const std::vector<std::pair<std::vector<DatabaseRecordChange>, std::string>> cases = {
      {{InsertChange{{{"k", "3"}, {"v", "three"}}}}, ""},
      {{UpdateChange{{{"k", "1"}}, {{"v", "one"}}, {{"v", "uno"}}}}, ""},
      {{UpdateChange{{{"k", "2"}}, {{"v", "two"}}, {{"v", "two"}}}}, ""},
      {{DeleteChange{{{"k", "3"}}}}, ""},
      {{InsertChange{{{"k", "4"}}}, UpdateChange{{{"k", "2"}}, {{"v", "stale"}}, {{"v", "x"}}}},
       "database_edit_conflict"},
  };
  for (const auto& [changes, code] : cases) {
    auto done = row_mutations::sqlite_mutate(file.string(), t, changes, token);
    EXPECT_EQ(done ? std::string() : done.error().code, code) << (done ? "" : done.error().message);
  }
  // The name w belongs to a view, which cannot take imported rows.
  DatabaseRowsImport import{"s", "main", "w", {"x"}, {{"1"}}};
  EXPECT_EQ(row_import::sqlite_import(file.string(), "\"main\".\"w\"", "\"x\"", import, token).error().code,
            "database_import_unsupported");
  import = {"s", "main", "t", {"k"}, { {"10"}, {"11"}, { "1" } }};
  // Rows 10 and 11 are new, but 1 is already a key in the table, so the import fails on its last
  // row.
  EXPECT_EQ(row_import::sqlite_import(file.string(), "\"main\".\"t\"", "\"k\"", import, token).error().code,
            "database_import_values");
  import.rows = {{"10"}, { "11" }};
  // Succeeds only because the failed import left nothing behind; otherwise 10 would already be
  // taken.
  EXPECT_EQ(row_import::sqlite_import(file.string(), "\"main\".\"t\"", "\"k\"", import, token).value(), 2u);
  EXPECT_EQ(
      row_import::sqlite_import((file.string() + ".missing"), "\"main\".\"t\"", "\"k\"", import, token).error().code,
      "database_import_file");
  // SQLite creates a missing database by default, so the import has to open the file without that.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".missing"));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace tarno::core::database
