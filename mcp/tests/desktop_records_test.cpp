// The argument records of the desktop actions, read through the catalog
// rows that publish them: the flattened group edit with its oneOf schema,
// the nested identity that ignores unknown members beside the proxy that
// refuses them, and the integer widths of the settings and the sync.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "record_cases.hpp"
#include "tarno/mcp/catalog/catalog.hpp"
#include "tarno/mcp/catalog/desktop_arguments.hpp"

namespace tarno::mcp::catalog {
namespace {

using Json = nlohmann::json;

using Case = testing::RecordCase;

// Feeds JSON texts to the argument readers behind the desktop actions and compares each refusal
// word for word, then checks the schemas and visibility of the same catalog rows. The tables of
// action name, argument text and expected message go through testing::expect_record_cases, where
// an empty message marks arguments the reader takes. A message can't show which values were kept,
// so the group edit is also read directly and its members inspected. Reader and schema describe
// the same records, so a changed member usually means changing both a table row and a schema
// check. The tests keep their data in locals, so none relies on another having run.
TEST(DesktopRecords, GroupEditReadsTheFlattenedOperation) {
  // The operation may be given by name or by position, create 0, rename 1, delete 2, move 3, so op
  // 2 with a path reads as a delete and op 4 is out of range. Members outside the chosen operation
  // are skipped whatever their type, which is why a rename with parent 5 passes. The shared
  // members are read before the operation: scope 7 is reported although "nothing" is no operation
  // either. Missing members are reported in a fixed order, so a bare create names parent, not
  // name. Siblings may be left out, but an explicit null is refused.
  const Case cases[] = {
      {"groups.edit_tree", R"({"op":"delete","path":"a"})", ""},
      {"groups.edit_tree", R"({"path":"a"})", "missing field `op`"},
      {"groups.edit_tree", R"({"op":"Delete","path":"a"})",
       "unknown variant `Delete`, expected one of `create`, `rename`, `delete`, `move`"},
      {"groups.edit_tree", R"({"op":2,"path":"a"})", ""},
      {"groups.edit_tree", R"({"op":4,"path":"a"})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"groups.edit_tree", R"({"op":null,"path":"a"})", "invalid type: null, expected variant identifier"},
      {"groups.edit_tree", R"({"op":-1,"path":"a"})", "invalid type: integer `-1`, expected variant identifier"},
      {"groups.edit_tree", R"({"op":1.0,"path":"a"})",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {"groups.edit_tree", R"({"op":"create","parent":"x"})", "missing field `name`"},
      {"groups.edit_tree", R"({"op":"create"})", "missing field `parent`"},
      {"groups.edit_tree", R"({"op":"move","node":"a","parent":"b"})", ""},
      {"groups.edit_tree", R"({"op":"move","node":"a","parent":"b","siblings":null})",
       "invalid type: null, expected a sequence"},
      {"groups.edit_tree", R"({"op":"move","node":"a","parent":"b","siblings":["x",1]})",
       "invalid type: integer `1`, expected a string"},
      {"groups.edit_tree", R"({"op":"move","node":null,"parent":"b"})", "invalid type: null, expected a string"},
      {"groups.edit_tree", R"({"op":"rename","path":"a","name":"b","parent":5})", ""},
      {"groups.edit_tree", R"({"op":"rename","path":"a","name":"b","parent":5,"zzz":[{}]})", ""},
      {"groups.edit_tree", R"({"op":"create","parent":"p","name":"n","siblings":7})", ""},
      {"groups.edit_tree", R"({"scope":7,"op":"nothing"})", "invalid type: integer `7`, expected a string"},
      {"groups.edit_tree", R"({"confirm_inheritance":null,"scope":null,"op":"delete","path":"a"})", ""},
      {"groups.edit_tree", R"([{"op":"delete"}])", "invalid type: sequence, expected struct GroupEdit"},
  };
  testing::expect_record_cases(cases);

  // The parent here is a valid string, unlike the 5 in the table, so its absence from the result
  // shows that a rename drops the member and doesn't merely tolerate a bad one.
  auto rename = arguments::read_group_edit(Json::parse(R"({"op":"rename","path":"a","name":"b","parent":"p"})"));
  // Stops the test on a refusal, because the lines below dereference the result.
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->op, arguments::GroupEdit::Op::rename);
  EXPECT_FALSE(rename->parent) << "parent is no field of a rename";
  EXPECT_EQ(rename->name, "b");
  // Position 3 must select the same reader as the name "move". The null from and the absent
  // siblings cover two ways of leaving a member out: from accepts null as no value, while siblings
  // falls back to an empty list only when the key is missing.
  auto move = arguments::read_group_edit(Json::parse(R"({"op":3,"node":"a","parent":"b","from":null})"));
  ASSERT_TRUE(move);
  EXPECT_TRUE(move->siblings.empty());
  EXPECT_FALSE(move->from);
}

TEST(DesktopRecords, GroupEditSchemaCarriesTheOperationAsOneOf) {
  // The copy is const, and operator[] on a const nlohmann object requires the key to exist.
  // Members that may be absent are therefore tested with contains, not by indexing.
  const Json schema = find("groups.edit_tree")->schema();
  EXPECT_EQ(schema["title"], "GroupEdit");
  // A closed schema would contradict the reader, which takes a rename carrying the unknown member
  // zzz.
  EXPECT_FALSE(schema.contains("additionalProperties"));
  // Which members are required depends on the operation, so the lists stand inside the oneOf
  // branches and the top level has none.
  EXPECT_FALSE(schema.contains("required"));
  // Null is part of the type because the reader takes "scope":null as well as a missing scope.
  EXPECT_EQ(schema["properties"]["scope"], Json::parse(R"({"type":["string","null"]})"));
  // An assertion that ends the test, since the branches are indexed up to 3 below and reading past
  // the end of a const array is undefined.
  ASSERT_EQ(schema["oneOf"].size(), 4u);
  // The dump lists object keys alphabetically, so the order in which the schema was built doesn't
  // matter for them. The required array keeps its own order, op, parent, name, and changing it
  // breaks this text.
  EXPECT_EQ(schema["oneOf"][0].dump(),
            R"({"properties":{"name":{"type":"string"},"op":{"const":"create","type":"string"},)"
            R"("parent":{"type":"string"}},"required":["op","parent","name"],"type":"object"})");
  // Branch 3 is move, the same position the reader accepts as a number. Siblings and from are
  // missing from the list because a move is read without them.
  EXPECT_EQ(schema["oneOf"][3]["required"], Json::parse(R"(["op","node","parent"])"));
  // The published default is what the reader supplies when siblings is absent, an empty list. This
  // compares JSON values, so the key order in the literal is free.
  EXPECT_EQ(schema["oneOf"][3]["properties"]["siblings"],
            Json::parse(R"({"type":"array","items":{"type":"string"},"default":[]})"));
}

TEST(DesktopRecords, ReadOrRefuseWithTheReaderText) {
  // Both fragments are JSON objects spliced unquoted into the rows, so the nested record arrives
  // as an object and not as a string holding JSON.
  const std::string identity = R"({"id":"i","name":"n","kind":"key"})";
  const std::string proxy = R"({"name":"p","address":"127.0.0.1"})";
  // Widths are checked at their edges: 65536 fails u16, 256 fails u8, and 9223372036854775807
  // passes i64 while one more fails. Only the type is judged here, so font size 40, sync version
  // -1 and the choice "Local" all pass. Null is taken by some optional members, such as theme, but
  // refused by others, such as the section of settings.get. Nested records can also be arrays in
  // member order: keybindings [1,false,{...}] gives version, global_enabled and overrides. An
  // unknown field is reported ahead of a missing one, as auth.respond with response shows.
  const Case cases[] = {
      {"identities.save", R"({"identity":)" + identity + "}", ""},
      {"identities.save", R"({"identity":{"id":"i","name":"n","kind":"key","extra":1}})", ""},
      {"identities.save", R"({"identity":)" + identity + R"(,"extra":1})",
       "unknown field `extra`, expected one of `identity`, `private_key`, `secret`, `remember_passphrase`"},
      {"identities.save", R"({"identity":["i","n","key",null]})", ""},
      {"identities.save", R"({"identity":"i"})", "invalid type: string \"i\", expected struct Identity"},
      {"identities.save", R"({"identity":{"id":"i","name":"n"}})", "missing field `kind`"},
      {"identities.save", R"({})", "missing field `identity`"},
      {"proxies.save", R"({"proxy":)" + proxy + "}", ""},
      {"proxies.save", R"({"proxy":{}})", ""},
      {"proxies.save", R"({"proxy":{"name":"p","password":"hunter2-secret"}})",
       "unknown field `password`, expected one of `id`, `name`, `kind`, `address`, `port`, `username`, "
       "`credential_id`"},
      {"proxies.save", R"({"proxy":7})", "invalid type: integer `7`, expected struct ProxyProfile"},
      {"proxies.save", R"({"proxy":{},"password":"x"})",
       "unknown field `password`, expected one of `proxy`, `secret`, `expected_revision`"},
      {"proxies.test", R"({"id":"p","target_address":"h","target_port":22})", ""},
      {"proxies.test", R"({"id":"p","target_address":"h"})", "missing field `target_port`"},
      {"proxies.test", R"({"id":"p","target_address":"h","target_port":65536})",
       "invalid value: integer `65536`, expected u16"},
      {"trust.accept", R"({"trust_id":"t"})", "missing field `fingerprint`"},
      {"trust.revoke", R"({"id":"t","fingerprint":"f","x":1})", "unknown field `x`, expected `id` or `fingerprint`"},
      {"auth.cancel", R"({"challenge_id":"c","x":1})", "unknown field `x`, expected `challenge_id`"},
      {"auth.respond", R"({"challenge_id":"c","responses":[]})", ""},
      {"auth.respond", R"({"response":[]})",
       "unknown field `response`, expected one of `challenge_id`, `responses`, `password`"},
      {"auth.respond", R"({})", "missing field `challenge_id`"},
      {"hosts.import_preview", R"({"text":""})", ""},
      {"hosts.import_preview", R"({"text":"","offset":-1})", "invalid value: integer `-1`, expected u64"},
      {"hosts.import", R"({"text":"","names":null})", "invalid type: null, expected a sequence"},
      {"logs.parser.save", R"({"parser":{"name":"n"}})", ""},
      {"logs.parser.save", R"({"parser":[null,"n",null,null,null]})", ""},
      {"logs.parser.save", R"({"parser":{"name":"n","sample":"x"}})",
       "unknown field `sample`, expected one of `id`, `name`, `pattern`, `template`, `json_field`"},
      {"logs.parser.save", R"({"parser":{"name":"n"},"source_id":"s"})",
       "unknown field `source_id`, expected `parser`"},
      {"logs.parser.save", R"({"parser":7})", "invalid type: integer `7`, expected struct LogParserDraft"},
      {"logs.parser.preview", R"({"parser":{"name":"n"},"source_id":"s"})",
       "unknown field `source_id`, expected `parser` or `sample`"},
      {"logs.parser.preview", R"({"parser":{"name":"n"},"sample":null})", "invalid type: null, expected a string"},
      {"notifications.list", R"({"after":null})", ""},
      {"notifications.list", R"({"limit":10})", "unknown field `limit`, expected `after`"},
      {"notifications.update", R"({"id":"n"})", "missing field `action`"},
      {"notifications.update", R"({"id":"n","action":"snooze","until":2.0})",
       "invalid type: floating point `2.0`, expected u64"},
      {"workspace.tabs", R"({"window_id":"w","limit":1})", "unknown field `limit`, expected `window_id` or `offset`"},
      {"workspace.command", R"({})", "missing field `instance_id`"},
      {"workspace.command", R"({"instance_id":"i","expected_revision":null,"operation":{}})",
       "invalid type: null, expected u64"},
      {"workspace.command", R"({"instance_id":"i","expected_revision":1,"operation":"park_window"})",
       "invalid type: string \"park_window\", expected internally tagged enum WorkspaceOperation"},
      {"workspace.command", R"({"instance_id":"i","expected_revision":1,"operation":{"window_id":"w"}})",
       "missing field `kind`"},
      {"documents.read", R"({"id":"d","baseline":1})", "invalid type: integer `1`, expected a boolean"},
      {"documents.delete", R"({"id":"d"})", "missing field `expected_version`"},
      {"documents.put",
       R"({"id":"d","target":"local","path":"/p","text":"","saved_text":"","remote_revision":"",)"
       R"("expected_version":0})",
       ""},
      {"favorites.save", R"({"id":null,"title":"","command":"ls"})", ""},
      {"favorites.save", R"({"command":"ls"})", "missing field `title`"},
      {"settings.get", R"({"section":null})", "invalid type: null, expected a string"},
      {"settings.update", R"({})", ""},
      {"settings.update", R"({"theme":null})", ""},
      {"settings.update", R"({"font_size":40})", ""},
      {"settings.update", R"({"font_size":256})", "invalid value: integer `256`, expected u8"},
      {"settings.update", R"({"scrollback":-1})", "invalid value: integer `-1`, expected u32"},
      {"settings.update", R"({"density":1})",
       "unknown field `density`, expected one of `theme`, `language`, `font`, `font_size`, `scrollback`, "
       "`recording`, `ssh_disk_history`, `follow_terminal`, `keybindings`, `expected_keybindings_revision`"},
      {"settings.update", R"({"keybindings":{"global_enabled":true,"overrides":{}}})", "missing field `version`"},
      {"settings.update",
       R"({"keybindings":{"version":1,"global_enabled":true,"overrides":{"a":[{"key":"k",)"
       R"("modifiers":[],"repeatable":true}]}}})",
       "unknown field `repeatable`, expected `key` or `modifiers`"},
      {"settings.update", R"({"keybindings":[1,false,{"a":[["k",["cmd"]]]}]})", ""},
      {"finder.reveal", R"({})", "missing field `path`"},
      {"configuration.export", R"({"path":"rel"})", ""},
      {"configuration.restore", R"({"path":"/p"})", "missing field `confirm`"},
      {"configuration.restore", R"({"path":"/p","confirm":1})", "invalid type: integer `1`, expected a boolean"},
      {"sync.resolve", R"({"id":"c","version":-1,"choice":"Local"})", ""},
      {"sync.resolve", R"({"id":"c","version":9223372036854775807,"choice":"local"})", ""},
      {"sync.resolve", R"({"id":"c","version":9223372036854775808,"choice":"local"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"sync.resolve", R"({"id":"c","version":1.5,"choice":"local"})",
       "invalid type: floating point `1.5`, expected i64"},
      {"sync.unlock", R"({"password":null})", "invalid type: null, expected a string"},
      {"sync.unlock", R"({"password":"correct horse","remember":null})", ""},
      {"sync.sign_out", R"({"confirm":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"sync.sign_out", R"({"confirm":true,"detach":true})", "unknown field `detach`, expected `confirm`"},
      {"sync.status", R"({"x":1})", "unknown field `x`, there are no fields"},
  };
  testing::expect_record_cases(cases);
}

TEST(DesktopRecords, TheFiftyTwoRowsNeedTheWholeScope) {
  std::size_t rows = 0;
  // A grant that names capabilities but lacks all_permissions, the kind that must not reach a
  // desktop action.
  const Json every_grant = {{"all_permissions", false}, {"capabilities", Json::array({"connections", "exec"})}};
  for (const Action& action : actions()) {
    const bool desktop = action.method.starts_with("mcp.desktop.");
    // Comparing the two booleans checks both directions: a desktop method without scope.all fails,
    // and so does a row that carries scope.all under another method prefix. It stands before the
    // continue so that the other rows are checked too.
    EXPECT_EQ(desktop, action.permission == "scope.all") << action.name;
    if (!desktop) continue;
    ++rows;
    // The method is the prefix plus the public name, so groups.edit_tree must map to
    // mcp.desktop.groups.edit_tree. A renamed action has to change in both places.
    EXPECT_EQ(action.method, "mcp.desktop." + std::string(action.name));
    EXPECT_FALSE(action.visible(every_grant)) << action.name;
    // The flag is enough by itself; this grant has no capabilities list at all.
    EXPECT_TRUE(action.visible(Json{{"all_permissions", true}})) << action.name;
  }
  // Adding or removing a desktop action means changing this count. It also keeps the loop from
  // passing when no method matches the prefix.
  EXPECT_EQ(rows, 52u);

  const Json put = find("documents.put")->schema();
  EXPECT_EQ(put["title"], "DocumentPut");
  // Exactly one definition is expected, so a second nested type in this record would show up here.
  EXPECT_EQ(find("identities.save")->schema()["$defs"].size(), 1u);
  EXPECT_TRUE(find("proxies.save")->schema()["$defs"].contains("ProxyProfile"));
  // This holds the definitions, not the whole schema. The size and the three names together pin
  // the exact set, so a type newly reached from the operation fails the count even if the names
  // are still there.
  const Json edit = find("workspace.command")->schema()["$defs"];
  EXPECT_EQ(edit.size(), 3u);
  EXPECT_TRUE(edit.contains("WorkspaceOperation") && edit.contains("WindowView") && edit.contains("FilePaneLocation"));
  const Json settings = find("settings.update")->schema()["$defs"];
  EXPECT_TRUE(settings.contains("ShortcutConfiguration") && settings.contains("ShortcutBinding"));
  // With no mandatory member the key is left out altogether; an empty required array would fail
  // this check.
  EXPECT_FALSE(find("notifications.list")->schema().contains("required"));
  // Arrays compare in order, so path has to come before confirm.
  EXPECT_EQ(find("configuration.restore")->schema()["required"], Json::parse(R"(["path","confirm"])"));
}

}  // namespace
}  // namespace tarno::mcp::catalog
