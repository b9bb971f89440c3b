// The argument records of the SQL actions, read through the catalog rows
// that publish them: the exact refusal texts and the schemas.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tarno/json/write.hpp"
#include "record_cases.hpp"
#include "tarno/mcp/catalog/catalog.hpp"

namespace tarno::mcp::catalog {
namespace {

using Json = nlohmann::json;

using Case = testing::RecordCase;

// Builds database.query.rows arguments with the column indices from 0 to count - 1. columns(3)
// gives "columns":[0,1,2], and a count of 0 gives an empty list. The cases use 21 to show that a
// long list is read by the record.
std::string columns(int count) {
  std::string list;
  // The comma goes in front of every number but the first, so the list has no trailing comma,
  // which JSON would not allow.
  for (int i = 0; i < count; ++i) list += (i ? "," : "") + std::to_string(i);
  return R"({"id":"s","query_id":"q","columns":[)" + list + "]}";
}

// Refusals tell apart how a value is wrong. For the cursor of database.complete, -1 is an "invalid
// value", while 1.5 and "3" are an "invalid type" naming what was found. Null depends on the
// member: database.browse takes a null schema, but database.describe requires one and answers
// "invalid type: null, expected a string". When several members are absent, one is named: {} given
// to database.describe reports `id`, though schema and name are missing too.
TEST(DatabaseRecords, ReadOrRefuseWithTheReaderText) {
  // The smallest profile these cases expect to be read, spliced as raw JSON into several
  // database.profile.save rows. It must stay valid by itself, since those rows test the members
  // around it. Leaving out name is tried separately and gives "missing field `name`".
  const std::string profile = R"({"name":"n","engine":"postgresql"})";
  // Many rows with an empty error hold values that look doubtful: a limit of 0 or 10000000, the
  // column list [0,0], a cursor of 99 in a text of one letter, a saved name of 201 letters. They
  // state that the record checks types and member names but not such ranges, so a limit added at
  // this level would turn them into failures.
  const Case cases[] = {
      {"database.open", R"({"profile_id":"p"})", ""},
      {"database.open", R"({})", "missing field `profile_id`"},
      {"database.open", R"({"profile_id":"p","name":"x"})", "unknown field `name`, expected `profile_id`"},
      {"database.open", R"({"profile_id":"p","id":"x"})", "unknown field `id`, expected `profile_id`"},
      {"database.query.status", R"({"id":"s","query_id":"q"})", ""},
      {"database.query.status", R"({"id":"s","query_id":"q","limit":1})",
       "unknown field `limit`, expected `id` or `query_id`"},
      {"database.query.cancel", R"({"id":"s","query_id":"q","limit":1})",
       "unknown field `limit`, expected `id` or `query_id`"},
      {"database.query.release", R"({"id":"s","query_id":"q","limit":1})",
       "unknown field `limit`, expected `id` or `query_id`"},
      {"database.browse", R"({"id":"s"})", ""},
      {"database.browse", R"({"id":"s","schema":null,"kind":null,"offset":null,"after_name":null,"refresh":null})", ""},
      {"database.browse", R"({"id":"s","kind":"anything at all"})", ""},
      {"database.browse", R"({"id":"s","offset":-1})", "invalid value: integer `-1`, expected u64"},
      {"database.browse", R"({"id":"s","refresh":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {"database.query.rows", R"({"id":"s","query_id":"q","columns":[]})", ""},
      {"database.query.rows", R"({"id":"s","query_id":"q","columns":null})", ""},
      {"database.query.rows", R"({"id":"s","query_id":"q"})", ""},
      {"database.query.rows", columns(21), ""},
      {"database.query.rows", R"({"id":"s","query_id":"q","columns":[0,0]})", ""},
      {"database.query.rows", R"({"id":"s","query_id":"q","columns":[0,-1]})",
       "invalid value: integer `-1`, expected usize"},
      {"database.query.rows", R"({"id":"s","query_id":"q","columns":3})",
       "invalid type: integer `3`, expected a sequence"},
      {"database.query.rows", R"({"id":"s","query_id":"q","offset":1.5})",
       "invalid type: floating point `1.5`, expected usize"},
      {"database.query.rows", R"({"id":"s","query_id":"q","limit":1.5})",
       "invalid type: floating point `1.5`, expected usize"},
      {"database.query.rows", R"({"id":"s","query_id":"q","limit":-1})", "invalid value: integer `-1`, expected usize"},
      {"database.query.rows", R"({"id":"s","query_id":"q","limit":0})", ""},
      {"database.query.rows", R"({"id":"s","query_id":"q","limit":10000000})", ""},
      {"database.profile.save", R"({"profile":)" + profile + "}", ""},
      {"database.profile.save", R"({"profile":)" + profile + R"(,"password":""})", ""},
      {"database.profile.save", R"({"profile":)" + profile + R"(,"password":null,"expected_revision":null})", ""},
      {"database.profile.save", R"({"password":"x"})", "missing field `profile`"},
      {"database.profile.save", R"({"profile":null})", "invalid type: null, expected struct DatabaseProfile"},
      {"database.profile.save", R"({"profile":)" + profile + R"(,"expected_revision":3})",
       "invalid type: integer `3`, expected a string"},
      {"database.profile.save", R"({"profile":{"name":"n","engine":"postgresql","colour":"red"}})",
       "unknown field `colour`, expected one of `id`, `name`, `engine`, `group`, `address`, `port`, `database`, "
       "`username`, `file`, `ssh_host_id`, `tls`, `credential_id`"},
      {"database.profile.save", R"({"profile":{"engine":"postgresql"}})", "missing field `name`"},
      {"database.query.export", R"({"id":"s","sql":"select 1","path":""})", ""},
      {"database.query.export", R"({"id":"s","sql":"select 1"})", "missing field `path`"},
      {"database.describe", R"({"id":"s","schema":"public","name":"t"})", ""},
      {"database.describe", R"({"id":"s","schema":null,"name":"t"})", "invalid type: null, expected a string"},
      {"database.describe", R"({"id":"s","name":"t"})", "missing field `schema`"},
      {"database.describe", R"({})", "missing field `id`"},
      {"database.query.start", R"({"id":"s","sql":"select 1"})", ""},
      {"database.query.start", R"({"id":"s"})", "missing field `sql`"},
      {"database.saved.list", R"({"profile_id":"p"})", ""},
      {"database.saved.list", R"({"profile_id":"p","limit":5})",
       "unknown field `limit`, expected `profile_id` or `offset`"},
      {"database.saved.list", R"({"profile_id":"p","offset":-1})", "invalid value: integer `-1`, expected u64"},
      {"database.saved.list", R"({"profile_id":"p","offset":"3"})", R"(invalid type: string "3", expected u64)"},
      {"database.saved.get", R"({"profile_id":"p"})", "missing field `id`"},
      {"database.saved.delete", R"({"profile_id":"p"})", "missing field `id`"},
      {"database.saved.get", R"({"profile_id":"p","id":"q"})", ""},
      {"database.saved.save", R"({"profile_id":"p","name":"n","sql":"select 1"})", ""},
      {"database.saved.save", R"({"profile_id":"p","id":null,"name":"","sql":""})", ""},
      {"database.saved.save", R"({"profile_id":"p","name":")" + std::string(201, 'n') + R"(","sql":"x"})", ""},
      {"database.saved.save", R"({"profile_id":"p","name":null,"sql":"x"})", "invalid type: null, expected a string"},
      {"database.saved.save", R"({"profile_id":"p","sql":"x"})", "missing field `name`"},
      {"database.saved.save", R"({"profile_id":"p","name":"n","sql":"x","folder":"f"})",
       "unknown field `folder`, expected one of `profile_id`, `id`, `name`, `sql`"},
      {"database.format", R"({"profile_id":"p","sql":"select 1"})", ""},
      {"database.format", R"({"id":"p","sql":"select 1"})", "unknown field `id`, expected `profile_id` or `sql`"},
      {"database.complete", R"({"id":"s","sql":"","cursor":0})", ""},
      {"database.complete", R"({"id":"s","sql":"é","cursor":1})", ""},
      {"database.complete", R"({"id":"s","sql":"x","cursor":99})", ""},
      {"database.complete", R"({"id":"s","sql":"x"})", "missing field `cursor`"},
      {"database.complete", R"({"id":"s","sql":"x","cursor":1.5})",
       "invalid type: floating point `1.5`, expected usize"},
      {"database.complete", R"({"id":"s","sql":"x","cursor":"3"})", R"(invalid type: string "3", expected usize)"},
      {"database.complete", R"({"id":"s","sql":"x","cursor":-1})", "invalid value: integer `-1`, expected usize"},
      {"database.profile.test", R"({"profile_id":"p"})", ""},
      {"database.profile.get", R"({"id":"p"})", ""},
      {"database.profile.delete", R"({"id":"p"})", "missing field `expected_revision`"},
      {"database.close", R"({"id":"s"})", ""},
      // The row writers skip members they do not declare.
      {"database.rows.mutate",
       R"({"id":"s","schema":"public","table":"t","changes":[{"kind":"insert","values":{"k":"1"}}],"window_id":"w"})",
       ""},
      {"database.rows.mutate", R"({"id":"s","schema":"public","table":"t"})", "missing field `changes`"},
      {"database.rows.mutate", R"({"id":"s","schema":"public","table":"t","changes":[{"kind":"upsert"}]})",
       "unknown variant `upsert`, expected one of `insert`, `update`, `delete`"},
      {"database.rows.import",
       R"({"id":"s","schema":"public","table":"t","columns":["k"],"rows":[["1"],[null]],"replace":true})", ""},
      // The texts of the other record readers, with the records' own names.
      {"database.rows.import", R"({"id":5,"schema":"public","table":"t","columns":[],"rows":[]})",
       "invalid type: integer `5`, expected a string"},
      {"database.rows.import", R"({"id":"s","schema":"public","table":"t","columns":"k","rows":[]})",
       R"(invalid type: string "k", expected a sequence)"},
      {"database.rows.import", R"({"id":"s","schema":"public","table":"t","columns":["k"],"rows":[[1]]})",
       "invalid type: integer `1`, expected a string"},
      {"database.rows.import", R"({"id":"s","schema":"public","table":"t","columns":["k"],"rows":["1"]})",
       R"(invalid type: string "1", expected a sequence)"},
      {"database.rows.mutate", R"({"id":"s","schema":"public","table":"t","changes":{}})",
       "invalid type: map, expected a sequence"},
      {"database.rows.mutate", R"({"id":"s","schema":"public","table":"t","changes":[5]})",
       "invalid type: integer `5`, expected internally tagged enum DatabaseRecordChange"},
      {"database.rows.mutate", R"({"id":"s","schema":"public","table":"t","changes":[{"values":{}}]})",
       "missing field `kind`"},
      {"database.rows.mutate", R"({"id":"s","schema":"public","table":"t","changes":[{"kind":1}]})",
       "invalid type: integer `1`, expected variant identifier"},
      {"database.rows.mutate", R"({"id":"s","schema":"public","table":"t","changes":[{"kind":"Insert"}]})",
       "unknown variant `Insert`, expected one of `insert`, `update`, `delete`"},
      {"database.rows.mutate",
       R"({"id":"s","schema":"public","table":"t","changes":[{"kind":"update","key":{},"values":{}}]})",
       "missing field `previous`"},
      {"database.rows.mutate",
       R"({"id":"s","schema":"public","table":"t","changes":[{"kind":"insert","values":{"a":1}}]})",
       "invalid type: integer `1`, expected a string"},
      {"database.rows.mutate",
       R"({"id":"s","schema":"public","table":"t","changes":[{"kind":"insert","values":["a"]}]})",
       "invalid type: sequence, expected a map"},
      {"database.rows.mutate",
       R"({"id":"s","schema":"public","table":"t","changes":[{"kind":"delete","key":{"k":"1"},"values":5}]})", ""},
  };
  // The array mixes strict and lenient records. An extra member is refused for database.open, but
  // database.rows.mutate and database.rows.import read past window_id and replace, so a row copied
  // from one group to the other needs a different expected text.
  testing::expect_record_cases(cases);
}

// Checks whole schema fragments by equality. Members of a JSON object compare regardless of the
// order they are written in, while arrays such as required or type must match in order.
TEST(DatabaseRecords, RowsAndSchemas) {
  EXPECT_EQ(find("database.query.status")->method, "mcp.database.query.status");
  // A permission can join terms with '+'. This action reads the database and also writes a file,
  // and the catalog test counts it among the file-gated rows because of its second term.
  EXPECT_EQ(find("database.query.export")->permission, "database.read+files.write");
  EXPECT_EQ(find("database.saved.delete")->permission, "database.write");
  // Saving a profile is gated by the profiles capability, unlike the saved-query deletion above,
  // which is gated by database.write.
  EXPECT_EQ(find("database.profile.save")->permission, "profiles.manage");
  // One record behind the three query-id actions.
  EXPECT_EQ(find("database.query.status")->schema(), find("database.query.release")->schema());
  // The title is the record's own name and not the action's, as one record serves several actions.
  // The cancel action shows the same two members through its refusal text in the cases above.
  EXPECT_EQ(find("database.query.status")->schema()["title"], "QueryId");

  const Json save = find("database.profile.save")->schema();
  EXPECT_EQ(save["title"], "SqlProfileSave");
  // Password and expected_revision stay out of the required list, in line with the cases where
  // they are absent or null.
  EXPECT_EQ(save["required"], Json::parse(R"(["profile"])"));
  // The nested record is published as a reference, and "#/$defs/..." resolves within the same
  // document. The definition therefore has to be carried along in $defs, or a client could not
  // resolve the profile's shape.
  EXPECT_EQ(save["properties"]["profile"], Json::parse(R"({"$ref":"#/$defs/DatabaseProfile"})"));
  EXPECT_TRUE(save["$defs"].contains("DatabaseProfile"));
  EXPECT_TRUE(save["$defs"].contains("DatabaseEngine"));
  // An optional string is a type pair that includes null. Equality also means that nothing else,
  // such as a description or a length limit, is attached to the password.
  EXPECT_EQ(save["properties"]["password"], Json::parse(R"({"type":["string","null"]})"));

  const Json rows = find("database.query.rows")->schema();
  EXPECT_EQ(rows["required"], Json::parse(R"(["id","query_id"])"));
  // The list itself may be null, but its items may not: they are plain integers from 0 up, which
  // fits the refusal of [0,-1]. The description is part of the comparison, so rewording it for
  // agents means changing it here too.
  EXPECT_EQ(rows["properties"]["columns"],
            Json::parse(R"({"type":["array","null"],"items":{"type":"integer","format":"uint","minimum":0},)"
                        R"("description":"Zero-based column indices. Defaults to the first ten columns."})"));
  // No maximum is published, which agrees with the case that reads a limit of 10000000.
  EXPECT_EQ(rows["properties"]["limit"], Json::parse(R"({"type":["integer","null"],"format":"uint","minimum":0})"));
  // The format differs from that of limit above: this offset is a u64 in the refusal texts,
  // whereas the limit and offset of database.query.rows are usize.
  EXPECT_EQ(find("database.browse")->schema()["properties"]["offset"],
            Json::parse(R"({"type":["integer","null"],"format":"uint64","minimum":0})"));
  EXPECT_EQ(find("database.complete")->schema()["required"], Json::parse(R"(["id","sql","cursor"])"));
  // The id is left out because a query can be saved without one; the cases read this record both
  // with a null id and with none.
  EXPECT_EQ(find("database.saved.save")->schema()["required"], Json::parse(R"(["profile_id","name","sql"])"));
  // Here schema is required, while database.browse reads {"id":"s"} alone.
  EXPECT_EQ(find("database.describe")->schema()["required"], Json::parse(R"(["id","schema","name"])"));
  // One named form per change variant.
  const Json mutate = find("database.rows.mutate")->schema();
  // The array points at a shared definition, so the three change forms are described once under
  // $defs.
  EXPECT_EQ(mutate["properties"]["changes"],
            Json::parse(R"({"type":"array","items":{"$ref":"#/$defs/DatabaseRecordChange"}})"));
  // Compares the complete $defs, so a further definition would fail as well. The const on kind
  // picks the form, and the required lists follow the reader: an update without previous is
  // refused, while a delete needs just kind and key. Column values are strings or null, so
  // {"k":"1"} fits and {"a":1} is refused as an integer.
  EXPECT_EQ(mutate["$defs"], Json::parse(R"({"DatabaseRecordChange":{"oneOf":[
    {"type":"object","required":["kind","values"],"properties":{
      "kind":{"type":"string","const":"insert"},
      "values":{"type":"object","additionalProperties":{"type":["string","null"]}}}},
    {"type":"object","required":["kind","key","previous","values"],"properties":{
      "kind":{"type":"string","const":"update"},
      "key":{"type":"object","additionalProperties":{"type":["string","null"]}},
      "previous":{"type":"object","additionalProperties":{"type":["string","null"]}},
      "values":{"type":"object","additionalProperties":{"type":["string","null"]}}}},
    {"type":"object","required":["kind","key"],"properties":{
      "kind":{"type":"string","const":"delete"},
      "key":{"type":"object","additionalProperties":{"type":["string","null"]}}}}]}})"));
  EXPECT_EQ(mutate["required"], Json::parse(R"(["id","schema","table","changes"])"));
  // The missing keyword matches the reader, which skips undeclared members such as window_id.
  // Publishing false here would make clients refuse arguments that the action reads.
  EXPECT_FALSE(mutate.contains("additionalProperties"));

  // These twelve records are flat and closed. database.profile.save and database.rows.mutate
  // cannot join the list, because both publish $defs.
  for (const char* name :
       {"database.open", "database.browse", "database.describe", "database.query.start", "database.query.status",
        "database.query.rows", "database.query.export", "database.saved.list", "database.saved.get",
        "database.saved.save", "database.format", "database.complete"}) {
    const Json schema = find(name)->schema();
    EXPECT_FALSE(schema.contains("$defs")) << name;
    // Each of these must announce that extra members are refused, the schema side of the "unknown
    // field" texts above.
    EXPECT_EQ(schema["additionalProperties"], false) << name;
  }
}

}  // namespace
}  // namespace tarno::mcp::catalog
