// The rows of terminals, remote sessions, executions, tunnels, the
// operation log and files: what their records refuse, and what the gates
// that amend an agent's call forward to the core.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarno/json/write.hpp"
#include "tarno/mcp/catalog/catalog.hpp"
#include "tarno/protocol/capabilities.hpp"

namespace tarno::mcp::catalog {
namespace {

using Json = nlohmann::json;

// Runs agent arguments through the validation of catalog actions and checks either the exact JSON
// that comes out or the exact error. The first test drives this through a table: each row is
// looked up by action name, parsed and validated, and its forwarded text decides which branch of
// checks applies. The second test reads the schemas of some of the same actions, to show that
// members added by validation aren't offered to the agent. The last one walks the whole catalog
// with a grant that has everything except all_permissions and compares each row's visibility with
// a rule based on its permission and name.
struct Case {
  const char* action;
  // Kept as text and parsed in the loop, so that one literal can serve both as the input and,
  // through "=", as the expected output.
  const char* arguments;
  const char* forwarded;  // empty: refused with `error`
  // The default lets accepted rows leave the message out. A row with an empty forwarded text must
  // supply it, or the comparison is made against an empty message.
  const char* error = "";
};

// "=" stands for the arguments themselves.
TEST(Gates, ForwardOrRefuse) {
  // Text is encoded from its UTF-8 bytes: "ls\n" is 6C 73 0A and becomes bHMK, "é" is C3 A9 and
  // becomes w6k=. For exactly one of text and data, null counts as absent but an empty string
  // counts as given, so text "a" with data "" is refused. Supplied data is passed on undecoded,
  // even "not base64". In files.write a missing create_only is filled in as true, while an
  // explicit null stays null. With false, a missing or null revision is refused, but an empty one
  // passes. Record errors come first: session.input without id reports the id.
  const Case cases[] = {
      // session.open: the kind and mode are the gate's, never the agent's.
      {"session.open", R"({"target":"h"})", R"({"kind":"ssh","mode":"shell","target":"h"})"},
      {"session.open",
       R"({"target":"h","request_id":"r","run_startup":null,"task_title":")"
       "x"
       R"("})",
       R"({"kind":"ssh","mode":"shell","request_id":"r","run_startup":null,"target":"h","task_title":"x"})"},
      {"session.open", R"({"target":"h","kind":"local"})", "",
       "unknown field `kind`, expected one of `target`, `request_id`, `remote_session_key`, `terminal_profile_id`, "
       "`run_startup`, `task_id`, `task_title`"},
      {"session.open", R"({"target":"h","mode":"exec"})", "",
       "unknown field `mode`, expected one of `target`, `request_id`, `remote_session_key`, `terminal_profile_id`, "
       "`run_startup`, `task_id`, `task_title`"},
      {"session.open", R"({})", "", "missing field `target`"},
      {"session.open", R"({"target":null})", "", "invalid type: null, expected a string"},
      {"session.open", R"({"target":"h","run_startup":"true"})", "",
       R"(invalid type: string "true", expected a boolean)"},
      // session.input: text becomes Base64 data; exactly one of the two.
      {"session.input", R"({"id":"s","generation":1,"text":"ls\n"})", R"({"data":"bHMK","generation":1,"id":"s"})"},
      {"session.input", R"({"id":"s","generation":1,"text":""})", R"({"data":"","generation":1,"id":"s"})"},
      {"session.input", R"({"id":"s","generation":1,"text":"é"})", R"({"data":"w6k=","generation":1,"id":"s"})"},
      {"session.input", R"({"id":"s","generation":1,"text":null,"data":"not base64"})",
       R"({"data":"not base64","generation":1,"id":"s"})"},
      {"session.input", R"({"id":"s","generation":1,"text":"a","data":null})",
       R"({"data":"YQ==","generation":1,"id":"s"})"},
      {"session.input", R"({"id":"s","generation":1,"text":"a","data":"YQ=="})", "",
       "Supply exactly one of text and data."},
      {"session.input", R"({"id":"s","generation":1})", "", "Supply exactly one of text and data."},
      {"session.input", R"({"id":"s","generation":1,"text":null,"data":null})", "",
       "Supply exactly one of text and data."},
      {"session.input", R"({"generation":1})", "", "missing field `id`"},
      {"session.input", R"({"id":"s","generation":-1,"text":"a"})", "", "invalid value: integer `-1`, expected u64"},
      {"session.input", R"({"id":"s","generation":1.5,"text":"a"})", "",
       "invalid type: floating point `1.5`, expected u64"},
      // The compact views.
      {"session.read", R"({"id":"s","limit":0,"encoding":"base64"})",
       R"({"compact":true,"encoding":"base64","id":"s","limit":0})"},
      {"session.read", R"({"id":"s","encoding":null})", R"({"compact":true,"encoding":null,"id":"s"})"},
      {"session.read", R"({"id":"s","compact":false})", "",
       "unknown field `compact`, expected one of `id`, `cursor`, `limit`, `encoding`"},
      {"session.read", R"({"id":"s","encoding":"utf8"})", "", "unknown variant `utf8`, expected `text` or `base64`"},
      {"session.screen", R"({"id":"s","limit":1000000})", R"({"compact":true,"id":"s","limit":1000000})"},
      {"session.screen", R"({"id":"s","compact":true})", "", "unknown field `compact`, expected `id` or `limit`"},
      {"session.resize", R"({"id":"s","generation":0,"cols":0,"rows":65535})", "="},
      {"session.resize", R"({"id":"s","generation":0,"cols":70000,"rows":24})", "",
       "invalid value: integer `70000`, expected u16"},
      {"session.close", R"({"id":"s"})", "", "missing field `generation`"},
      {"session.attach", R"({"id":"s"})", "="},
      // Remote sessions.
      {"remote_sessions.list", R"({"target":"h"})", "="},
      {"remote_sessions.create", R"({"target":"h1","request_id":""})", "="},
      {"remote_sessions.create", R"({"target":"h1"})", "", "missing field `request_id`"},
      {"remote_sessions.create", R"({})", "", "missing field `target`"},
      {"remote_sessions.create", R"({"target":"h","request_id":"r","name":"n"})", "",
       "unknown field `name`, expected `target` or `request_id`"},
      {"remote_sessions.rename", R"({"target":"h","key":"k","name":"a:b"})", "="},
      {"remote_sessions.rename", R"({"target":"h","key":"k","Name":"n"})", "",
       "unknown field `Name`, expected one of `target`, `key`, `name`"},
      {"remote_sessions.rename", R"({"target":"h","key":"k","name":null})", "",
       "invalid type: null, expected a string"},
      {"remote_sessions.end", R"({"target":"h","key":"k","name":"n"})", "",
       "unknown field `name`, expected `target` or `key`"},
      // Executions.
      {"exec.start", R"({"target":"h","command":"true","cwd":""})", "="},
      {"exec.start", R"({"target":"h","command":"true"})", "", "missing field `cwd`"},
      {"exec.output", R"({"id":"e","stream":"stderr","cursor":3,"tail":true,"limit":1000000})", "="},
      {"exec.output", R"({"id":"e","stream":{"stdout":null}})", "="},
      {"exec.output", R"({"id":"e","stream":"stdin"})", "", "unknown variant `stdin`, expected `stdout` or `stderr`"},
      {"exec.output", R"({"id":"e","stream":{"stdout":1}})", "", "invalid type: integer `1`, expected unit"},
      {"exec.output", R"({"id":"e","stream":{}})", "", "invalid value: map, expected map with a single key"},
      {"exec.output", R"({"id":"e","stream":1})", "", "invalid type: integer `1`, expected string or map"},
      {"exec.output", R"({"id":"e","encoding":"Base64"})", "", "unknown variant `Base64`, expected `text` or `base64`"},
      {"exec.output", R"({})", "", "missing field `id`"},
      {"exec.dedupe_rotate", R"({"expected_namespace":"n","acknowledge_unknown_results":false})", "="},
      {"exec.dedupe_rotate", R"({"expected_namespace":"n"})", "", "missing field `acknowledge_unknown_results`"},
      {"exec.dedupe_rotate", R"({})", "", "missing field `expected_namespace`"},
      {"exec.dedupe_rotate", R"({"expected_namespace":"n","acknowledge_unknown_results":false,"namespace":1})", "",
       "unknown field `namespace`, expected `expected_namespace` or `acknowledge_unknown_results`"},
      {"exec.dedupe_status", R"({"x":1})", "", "unknown field `x`, there are no fields"},
      // Tunnels: the rule's own reader skips what it does not know.
      {"tunnels.save", R"({"rule":{"comment":"x"}})", "="},
      {"tunnels.save", R"({"rule":{},"comment":"x"})", "",
       "unknown field `comment`, expected `rule` or `expected_revision`"},
      {"tunnels.save", R"({"rule":null})", "", "invalid type: null, expected struct ForwardRule"},
      {"tunnels.save", R"({"expected_revision":"r"})", "", "missing field `rule`"},
      {"tunnels.start", R"({"id":"f"})", "="},
      // The operation log.
      {"operation_log.list", R"({"target":"h","offset":null})", "="},
      {"operation_log.list", R"({"target":"h","offset":18446744073709551615})", "="},
      {"operation_log.list", R"({"target":"h","offset":-1})", "", "invalid value: integer `-1`, expected u64"},
      {"operation_log.list", R"({"target":"h","offset":20.0})", "",
       "invalid type: floating point `20.0`, expected u64"},
      {"operation_log.list", R"({"target":"h","offset":"20"})", "", R"(invalid type: string "20", expected u64)"},
      {"operation_log.get", R"({"target":"h"})", "", "missing field `id`"},
      {"operation_log.get", R"({})", "", "missing field `target`"},
      {"operation_log.get", R"({"target":"h","id":"i","cursor":1})", "",
       "unknown field `cursor`, expected `target` or `id`"},
      {"operation_log.read", R"({"target":"h","id":"i","cursor":1})", "="},
      {"operation_log.read", R"({"target":"h","id":"i","offset":1})", "",
       "unknown field `offset`, expected one of `target`, `id`, `cursor`"},
      // Files: an agent's write is create-only unless it names a revision.
      {"files.write", R"({"target":"h","path":"/a","text":"x"})",
       R"({"create_only":true,"path":"/a","target":"h","text":"x"})"},
      {"files.write", R"({"target":"h","path":"/a","text":"x","create_only":false})", "",
       "Updating a file requires its revision."},
      {"files.write", R"({"target":"h","path":"/a","text":"x","create_only":false,"revision":null})", "",
       "Updating a file requires its revision."},
      {"files.write", R"({"target":"h","path":"/a","text":"x","create_only":false,"revision":""})", "="},
      {"files.write", R"({"target":"h","path":"/a","text":"x","create_only":true,"revision":"r"})", "="},
      {"files.write", R"({"target":"h","path":"/a","text":"x","create_only":null})", "="},
      {"files.write", R"({"target":"h","path":"/a","text":"x","create_only":"false"})", "",
       R"(invalid type: string "false", expected a boolean)"},
      {"files.write", R"({"target":"h","path":"/a"})", "", "missing field `text`"},
      {"files.mkdir", R"({"target":"h","path":"/a","recursive":true})", "",
       "unknown field `recursive`, expected `target` or `path`"},
      {"files.remove", R"({"target":"h","path":"/a","recursive":true})", "",
       "unknown field `recursive`, expected `target` or `path`"},
      {"files.chmod", R"({"target":"h","path":"/a","mode":"0644"})", "",
       R"(invalid type: string "0644", expected u32)"},
      {"files.chmod", R"({"target":"h","path":"/a","mode":4294967296})", "",
       "invalid value: integer `4294967296`, expected u32"},
      {"files.chmod", R"({"target":"h","path":"/a","mode":0})", "="},
      {"files.list", R"({"target":"h","path":"/","offset":5})", "="},
      {"files.list", R"({"target":"h","path":"/","limit":-1})", "", "invalid value: integer `-1`, expected usize"},
      {"files.read", R"({"target":"h","path":"/a","limit":1.5})", "",
       "invalid type: floating point `1.5`, expected usize"},
      {"files.rename", R"({"target":"h","path":"/a"})", "", "missing field `new_path`"},
      // Consoles: input as exactly one of text and data, text sent as data.
      {"serial.shell.input", R"({"id":"c","text":"hi\r"})", R"({"data":"aGkN","id":"c"})"},
      {"serial.shell.input", R"({"id":"c","data":"AP8="})", "="},
      {"local.shell.input", R"({"id":"c","text":"a","data":"YQ=="})", "", "Supply exactly one of text and data."},
      {"serial.shell.input", R"({"id":"c","text":null})", "", "Supply exactly one of text and data."},
      {"serial.shell.input", R"({"id":"c","text":"a","data":""})", "", "Supply exactly one of text and data."},
      {"serial.shell.input", R"({"id":"c","data":5})", "", "invalid type: integer `5`, expected a string"},
      {"serial.shell.input", R"({"data":"YQ=="})", "", "missing field `id`"},
      {"serial.shell.input", R"({"id":"c","generation":1})", "",
       "unknown field `generation`, expected one of `id`, `text`, `data`"},
      {"serial.shell.read", R"({"id":"c","encoding":"hex"})", "", "unknown variant `hex`, expected `text` or `base64`"},
      {"serial.shell.read", R"({"id":"c","tail":"yes","cursor":-1})", "", "invalid value: integer `-1`, expected u64"},
      {"serial.shell.read", R"({"id":"c","stream":"stdout"})", "",
       "unknown field `stream`, expected one of `id`, `cursor`, `limit`, `tail`, `encoding`"},
      {"serial.shell.read", R"({"id":"c","cursor":3,"limit":null,"tail":null,"encoding":"base64"})", "="},
      {"local.shell.resize", R"({"id":"c","cols":80,"rows":70000})", "",
       "invalid value: integer `70000`, expected u16"},
      {"local.shell.resize", R"({"id":"c","cols":80})", "", "missing field `rows`"},
      {"serial.shell.open", R"({"id":"p","cwd":"/"})", "", "unknown field `cwd`, expected `id` or `request_id`"},
      {"serial.shell.open", R"({"id":"p","request_id":null})", "="},
      {"local.shell.open", R"({"cwd":"","request_id":"r"})", "="},
      {"serial.save", R"({"profile":{"name":"x","port":"/dev/ttyUSB0"},"id":"p"})", "",
       "unknown field `id`, expected `profile`"},
      {"serial.save", R"({})", "", "missing field `profile`"},
      {"serial.ports", R"({"offset":20,"limit":null})", "="},
  };
  // Errors are reported in an order that doesn't follow the argument text. In the
  // serial.shell.read row tail stands before cursor and both are wrong, yet the expected message
  // is about cursor. Rows with two mistakes pin this order, so they should keep both.
  for (const Case& c : cases) {
    const Action* action = find(c.action);
    // An unknown action name ends the whole test here, because the pointer is dereferenced below.
    // The rows after it are then not run, so a misspelt name hides their results.
    ASSERT_NE(action, nullptr) << c.action;
    // Malformed text in a row makes parse throw, which fails the test instead of counting as a
    // refusal. The tested refusals are thus about well-formed JSON whose members are wrong.
    const Json arguments = Json::parse(c.arguments);
    // The result is either the arguments to forward or an error. The input stays const, so it is
    // still unchanged when "=" compares against it below.
    auto validated = action->validate(arguments);
    // As a string_view, the text is compared by content. With the plain pointer, the test against
    // "=" below would compare addresses.
    const std::string_view forwarded = c.forwarded;
    // Empty text can't be mistaken for an accepted empty object, since that would be written as
    // "{}".
    if (!forwarded.empty()) {
      // Must end the test on a refusal, since the next line dereferences the result. The error is
      // read only when the assertion fails, which is the case where there is one.
      ASSERT_TRUE(validated) << c.action << " " << c.arguments << ": " << validated.error().message;
      // Objects compare by members, not by key order, so the order in the expected text is free.
      // The comparison is still exact about what is there: session.input must lose its text when
      // data is built from it, and a null such as encoding in session.read must survive as null.
      // "=" therefore proves that nothing was added, dropped or normalised.
      EXPECT_EQ(*validated, forwarded == "=" ? arguments : Json::parse(forwarded)) << c.action << " " << c.arguments;
    } else {
      // The forwarded JSON is printed only when a row that should be refused gets through, and
      // shows what validation made of it.
      ASSERT_FALSE(validated) << c.action << " " << c.arguments << " forwarded " << json::write(*validated);
      // One code covers both sources of refusal, a record that can't be read and a rule of the
      // gate such as the missing revision. A caller can tell them apart only by the message.
      EXPECT_EQ(validated.error().code, "invalid_input");
      // The full message is compared, including the list of expected fields in its order. Adding
      // or reordering a member of a record therefore changes every row here that lists that
      // record's fields.
      EXPECT_EQ(validated.error().message, c.error) << c.action << " " << c.arguments;
      // The code and the message carry the whole refusal, with no further details attached.
      EXPECT_TRUE(validated.error().data.is_null());
    }
  }
}

// The schema an agent reads lists the record's members only: nothing of
// what the gates add.
TEST(Gates, SchemasShowOnlyTheRecord) {
  // Validation of this action forwards kind "ssh" and mode "shell", and refuses either one when
  // the agent sends it. Publishing them would invite calls that fail.
  const Json open = find("session.open")->schema();
  EXPECT_FALSE(open["properties"].contains("kind"));
  EXPECT_FALSE(open["properties"].contains("mode"));
  EXPECT_EQ(open["required"], Json::parse(R"(["target"])"));
  const Json input = find("session.input")->schema();
  // Neither text nor data is listed, although one of them must be given. The schema leaves that
  // rule to validation, which answers with its own sentence when both or neither are supplied.
  EXPECT_EQ(input["required"], Json::parse(R"(["id","generation"])"));
  // Null is allowed because validation treats a null data as not given, so text "a" beside it is
  // still accepted.
  EXPECT_EQ(input["properties"]["data"]["type"], Json::parse(R"(["string","null"])"));
  // An optional enum is published as a choice between the shared definition and null, matching the
  // session.read row that accepts a null encoding.
  EXPECT_EQ(json::write(find("session.read")->schema()["properties"]["encoding"]),
            R"({"anyOf":[{"$ref":"#/$defs/Encoding"},{"type":"null"}]})");
  // The forwarded arguments do contain compact, set to true, but an agent that sends it is
  // refused.
  EXPECT_FALSE(find("session.screen")->schema()["properties"].contains("compact"));
  const Json output = find("exec.output")->schema();
  // Compares the complete set of definitions as text, so an extra type or a new enum value fails
  // here. The reader takes slightly more than Stream shows: the table also accepts a stream
  // written as {"stdout":null}.
  EXPECT_EQ(
      json::write(output["$defs"]),
      R"({"Encoding":{"enum":["text","base64"],"type":"string"},"Stream":{"enum":["stdout","stderr"],"type":"string"}})");
  EXPECT_EQ(find("remote_sessions.create")->schema()["properties"]["request_id"]["description"],
            "Unique ID for this creation, 1\u2013128 bytes. Reuse it only to retry the same creation.");
  const Json forward = find("tunnels.save")->schema();
  EXPECT_TRUE(forward["$defs"].contains("ForwardRule"));
  EXPECT_TRUE(forward["$defs"].contains("LocalizedMessage"));
  // Together with the two names above, the count fixes the exact set of definitions.
  EXPECT_EQ(forward["$defs"].size(), 2u);
  // The rule stays open because its reader skips unknown members; the table forwards a rule
  // holding only a comment. The record around it is closed and refuses the same member beside
  // rule.
  EXPECT_FALSE(forward["$defs"]["ForwardRule"].contains("additionalProperties"));
  // The wording has to agree with what validation does: a missing create_only becomes true, and
  // false without a revision is refused.
  EXPECT_EQ(find("files.write")->schema()["properties"]["create_only"]["description"],
            "Defaults to true. Existing files require false and a revision.");
}

// The file rows need gate words that no grant holds; the local shells and
// the desktop actions (grant scope.all) are desktop features.
TEST(Gates, FileRowsAreInvisibleToEveryGrant) {
  // As wide a grant as can be built without all_permissions, which stays false because that flag
  // alone opens the desktop actions. The capabilities start as an explicit empty array, so the
  // member has the right type before the loop fills it.
  Json full = {{"all_permissions", false},
               {"full_access", true},
               {"capabilities", Json::array()},
               {"agent_artifacts", true},
               {"agent_shared_files", true}};
  // Taken from the protocol's own list, so a capability added there joins this grant without a
  // change here.
  for (std::string_view name : protocol::kGrantCapabilities) full["capabilities"].push_back(name);
  // The permission is searched for the file words instead of being compared whole, so a row that
  // combines one with other words counts as hidden too. The local shells are recognised by their
  // name, not by their permission, so a renamed one would drop out of the rule.
  for (const Action& action : actions()) {
    // Every row gated by a file word (files, transfers, batches, ZMODEM,
    // the SQL export), the local shells and the desktop actions.
    const bool hidden = action.permission.find("files.read") != std::string_view::npos ||
                        action.permission.find("files.write") != std::string_view::npos ||
                        action.name.starts_with("local.shell.") || action.permission == "scope.all";
    // Checked both ways for every row: one that should be hidden fails if the grant reveals it,
    // and any other fails if this grant doesn't reach it. A new action whose permission needs
    // something outside this grant fails here until the rule above covers it.
    EXPECT_EQ(action.visible(full), !hidden) << action.name;
  }
}

}  // namespace
}  // namespace tarno::mcp::catalog
