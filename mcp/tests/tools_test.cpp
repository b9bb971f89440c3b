// The four meta tools over a table-driven core: the router's refusals, the
// steps of tarno_call, discovery, description, waiting and visibility.
#include <string>

#include "mcp_fixture.hpp"
#include "tarno/json/write.hpp"
#include "tarno/mcp/catalog/catalog.hpp"

namespace tarno::mcp::testing {
namespace {

using protocol::RpcError;

// Calls the tools directly on TarnoMcp, without HTTP around them. The core outlives the server
// object made for each call, so its scope, answers and list of calls carry over from one call to
// the next until a test changes them.
class Tools : public ::testing::Test {
 protected:
  // Expects the router to accept the call. A tool's own failure still counts as accepted, because
  // it comes back as a result with isError set. If the router does refuse, the failure is recorded
  // and a null Json is returned, so the test goes on; tests of router refusals must use call_tool
  // themselves.
  Json call(std::string_view tool, Json arguments) {
    TarnoMcp mcp(core.rpc());
    auto result = run(mcp.call_tool(tool, std::move(arguments)));
    EXPECT_TRUE(result) << tool;
    return result ? std::move(*result).value() : Json();
  }
  Json tarno_call(std::string action, Json arguments) {
    return call("tarno_call", Json{{"action", std::move(action)}, {"arguments", std::move(arguments)}});
  }
  // Names only, in call order, for tests where it matters which steps were reached but not with
  // what parameters.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : core.calls) out.push_back(c.first);
    return out;
  }

  FakeCore core;
};

TEST_F(Tools, ListsFourToolsByName) {
  TarnoMcp mcp(core.rpc());
  const Json tools = mcp.list_tools();
  ASSERT_EQ(tools.size(), 4u);
  const char* names[] = {"tarno_call", "tarno_describe", "tarno_discover", "tarno_wait"};
  // The order is part of the check: the tools come sorted by name, and the index based checks
  // below rely on it.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(tools[i]["name"], names[i]);
  EXPECT_EQ(tools[0]["description"],
            "Call a registered Tarno action. Start with resource.list to find resources by name and use IDs in "
            "subsequent calls.");
  EXPECT_EQ(tools[0]["inputSchema"],
            Json::parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,
              "properties":{"action":{"description":"Exact action ID returned by discovery.","type":"string"},
              "arguments":{"additionalProperties":true,"default":{},"type":"object"}},"required":["action"],
              "title":"Call","type":"object"})"));
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["actions"],
            Json::parse(
                R"({"description":"One to three action IDs to describe.","items":{"type":"string"},"type":"array"})"));
  // Every member of tarno_discover may be left out, so an empty object is a valid call.
  EXPECT_FALSE(tools[2]["inputSchema"].contains("required"));
  // The cursor may be null as well as absent, which the list of two types tells the client.
  EXPECT_EQ(
      tools[2]["inputSchema"]["properties"]["cursor"],
      Json::parse(
          R"({"description":"Offset from a previous discovery page.","format":"uint","minimum":0,"type":["integer","null"]})"));
  EXPECT_EQ(tools[3]["inputSchema"]["required"], Json::parse(R"(["kind","id"])"));
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["timeout_ms"]["format"], "uint64");
  // Name, description and input schema, and nothing else.
  for (const auto& tool : tools) EXPECT_EQ(tool.size(), 3u) << tool["name"];
}

TEST_F(Tools, RouterRefusals) {
  TarnoMcp mcp(core.rpc());
  // Tool names are matched exactly: no case folding and no trimming. A miss is a protocol error,
  // not a tool result.
  for (std::string_view name : {"TARNO_CALL", "tarno_call ", "tarno"}) {
    auto result = run(mcp.call_tool(name, Json::object()));
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().code, -32602);
    EXPECT_EQ(result.error().message, "tool not found");
  }
  struct Case {
    const char* tool;
    const char* arguments;
    const char* text;
  };
  // The wording depends on the fault. A value of the wrong kind is an invalid type, as with 1.5
  // for a usize, while an integer out of range is an invalid value, as with -1 for a u64. Two
  // known fields are joined by "or", and more are listed after "one of". An explicit null for
  // arguments is refused, although leaving the member out is fine.
  const Case cases[] = {
      {"tarno_call", "{}", "failed to deserialize parameters: missing field `action`"},
      {"tarno_call", R"({"action":"hosts.get","argument":{}})",
       "failed to deserialize parameters: unknown field `argument`, expected `action` or `arguments`"},
      {"tarno_call", R"({"action":"hosts.get","arguments":null})",
       "failed to deserialize parameters: invalid type: null, expected a map"},
      {"tarno_call", R"({"action":5})",
       "failed to deserialize parameters: invalid type: integer `5`, expected a string"},
      {"tarno_describe", R"({"actions":"hosts.get"})",
       R"(failed to deserialize parameters: invalid type: string "hosts.get", expected a sequence)"},
      {"tarno_discover", R"({"cursor":1.5})",
       "failed to deserialize parameters: invalid type: floating point `1.5`, expected usize"},
      {"tarno_discover", R"({"query":{}})", "failed to deserialize parameters: invalid type: map, expected a string"},
      {"tarno_wait", R"({"kind":"execution","id":"x","timeout_ms":-1})",
       "failed to deserialize parameters: invalid value: integer `-1`, expected u64"},
      {"tarno_wait", R"({"kind":"execution","id":"x","extra":1})",
       "failed to deserialize parameters: unknown field `extra`, expected one of `kind`, `id`, `session_id`, `cursor`, "
       "`timeout_ms`"},
  };
  for (const Case& c : cases) {
    const Json result = call(c.tool, Json::parse(c.arguments));
    // The equality covers the whole result, so it also shows that a refusal of the tool's
    // parameters has no structuredContent, only text.
    EXPECT_EQ(result, (Json{{"content", {{{"text", c.text}, {"type", "text"}}}}, {"isError", true}})) << c.arguments;
  }
  // Parameters are read before the scope is asked for, so not even mcp.scope is called.
  EXPECT_TRUE(core.calls.empty());
}

// Follows the order of steps in tarno_call: look up the name, ask for the scope, check visibility,
// validate the arguments, forward. Each block stops at a different step and counts the core calls
// made up to there.
TEST_F(Tools, CallLooksUpChecksValidatesAndForwards) {
  core.answers["mcp.host_get"] = Json{{"id", "h"}, {"revision", "r"}};
  const Json args = {{"id", "h"}};
  Json result = tarno_call("hosts.get", args);
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["structuredContent"], (Json{{"id", "h"}, {"revision", "r"}}));
  EXPECT_EQ(result["content"][0]["text"], R"({"id":"h","revision":"r"})");
  ASSERT_EQ(core.calls.size(), 2u);
  // One successful action costs two core calls. The scope is asked for first, and then the
  // arguments go on unchanged under the row's method, whose name need not match the action's:
  // hosts.get becomes mcp.host_get.
  EXPECT_EQ(core.calls[0], (std::pair<std::string, Json>("mcp.scope", Json::object())));
  EXPECT_EQ(core.calls[1], (std::pair<std::string, Json>("mcp.host_get", args)));

  // Unknown names reach no core at all.
  core.calls.clear();
  // The lookup is exact, so another case or a trailing blank makes a different, unknown name. The
  // refusal is structured and points to discovery.
  for (const char* name : {"HOSTS.GET", "hosts.get ", "nothing"}) {
    result = tarno_call(name, args);
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["content"][0]["text"],
              R"({"code":"unknown_action","data":null,"message":"Find available actions with tarno_discover."})");
  }
  EXPECT_TRUE(core.calls.empty());

  // Hidden before validated: bad arguments to a hidden action are refused
  // for the grant, after the one scope call.
  core.scope = grant_scope({"connections"});
  result = tarno_call("hosts.get", Json{{"id", 7}});
  EXPECT_EQ(structured(result), (Json{{"code", "permission_denied"},
                                      {"data", nullptr},
                                      {"message", "The action requires an additional Tarno grant."}}));
  EXPECT_EQ(methods(), std::vector<std::string>{"mcp.scope"});

  core.calls.clear();
  // The same bad arguments now pass the visibility check and meet the validator. The core still
  // sees only the scope call, so invalid input does not reach the action's method.
  core.scope = grant_scope({"profiles.manage"});
  result = tarno_call("hosts.get", Json{{"id", 7}});
  EXPECT_EQ(structured(result), (Json{{"code", "invalid_input"},
                                      {"data", nullptr},
                                      {"message", "invalid type: integer `7`, expected a string"}}));
  EXPECT_EQ(methods(), std::vector<std::string>{"mcp.scope"});

  // Omitted arguments reach the validator as an empty object.
  result = call("tarno_call", Json{{"action", "hosts.get"}});
  EXPECT_EQ(structured(result)["message"], "missing field `id`");

  // A failing scope call is the outcome.
  core.scope = std::unexpected(RpcError("permission_denied", "revoked"));
  result = tarno_call("hosts.get", args);
  EXPECT_EQ(structured(result), (Json{{"code", "permission_denied"}, {"data", nullptr}, {"message", "revoked"}}));
}

// The text item is the structured content written from the value the
// result holds when it is written, whatever happened to it since it was made.
TEST_F(Tools, ToolResultWritesItsTextFromItsContent) {
  // The content is changed twice after the result is made, once before each way of writing it. A
  // text stored at construction would miss both changes and differ from the structured content.
  ToolResult result = ToolResult::of(Json{{"a", 1}});
  (*result.structured)["b"] = Json::array({"two", 3.5});
  // This form leaves out structuredContent and gives the same text item and isError flag.
  EXPECT_EQ(result.unstructured(),
            (Json{{"content", Json::array({{{"text", R"({"a":1,"b":["two",3.5]})"}, {"type", "text"}}})},
                  {"isError", false}}));
  result.structured->erase("a");
  // Writing from an rvalue may move the content out, so result is not used after this line.
  const Json whole = std::move(result).value();
  EXPECT_EQ(whole["content"][0]["text"], R"({"b":["two",3.5]})");
  EXPECT_EQ(whole["structuredContent"], (Json{{"b", Json::array({"two", 3.5})}}));

  // A text-only result is an error with no structured part.
  const Json text_only = ToolResult::text_only("no record").value();
  EXPECT_EQ(text_only,
            (Json{{"content", Json::array({{{"text", "no record"}, {"type", "text"}}})}, {"isError", true}}));
}

TEST_F(Tools, ToolResultShapes) {
  // Structured content has to be a JSON object, so anything else is wrapped in one under value:
  // the array [1,2] becomes {"value":[1,2]}, and null is wrapped the same way. An object is passed
  // on as it is.
  const Json text_of_array = tool_result(Json::array({1, 2}));
  EXPECT_EQ(text_of_array["structuredContent"], (Json{{"value", {1, 2}}}));
  EXPECT_EQ(text_of_array["content"][0]["text"], R"({"value":[1,2]})");
  EXPECT_EQ(tool_result(Json(nullptr))["structuredContent"], (Json{{"value", nullptr}}));
  RpcError error("revision_conflict", "changed");
  // The error's data must come through whole, in the structured content as well as in the text,
  // because it holds the localization key.
  error.data = Json{{"i18n", {{"key", "k"}}}};
  const Json failed = tool_result(std::unexpected(error));
  EXPECT_EQ(failed["isError"], true);
  EXPECT_EQ(failed["structuredContent"]["data"], error.data);
  EXPECT_EQ(failed["content"][0]["text"],
            R"({"code":"revision_conflict","data":{"i18n":{"key":"k"}},"message":"changed"})");
}

TEST_F(Tools, DiscoverListsDomainsSearchesAndPages) {
  // With neither query nor domain the answer is a list of domains instead of actions, plus the
  // action to start from.
  Json out = structured(call("tarno_discover", Json::object()));
  EXPECT_EQ(out,
            (Json{{"domains",
                   {"android", "execution", "files", "forwarding", "logs", "monitor", "profiles", "redis", "resources",
                    "serial", "sql", "ssh", "sync", "terminal", "transfer", "transfers", "workspace"}},
                  {"resource_action", "resource.list"}}));
  // A query made only of blanks counts as no query, and that includes the full-width space U+3000.
  // A null cursor counts as absent.
  out = structured(call("tarno_discover", Json{{"query", " \t\u3000 "}, {"cursor", nullptr}}));
  EXPECT_TRUE(out.contains("domains"));

  // Every grant sees the shared-file actions of the transfers domain and
  // the handoff release of the workspace domain.
  core.scope = grant_scope({"connections"});
  // A domain is listed only when the scope can see at least one of its actions, so this shorter
  // list follows from the visibility rules.
  out = structured(call("tarno_discover", Json::object()));
  EXPECT_EQ(out["domains"], Json::array({"resources", "ssh", "transfers", "workspace"}));

  core.scope = Json{{"all_permissions", true}, {"capabilities", Json::array()}};
  // The tool lowers the query's case before matching. The direct call to score below gets the text
  // already in lower case.
  out = structured(call("tarno_discover", Json{{"query", "HOSTS.DELETE"}}));
  EXPECT_EQ(out["items"][0]["action"], "hosts.delete");
  // An exact action name scores 100, far above the one point per match seen in the scoring test,
  // and so comes first.
  EXPECT_EQ(*catalog::find("hosts.delete")->score("hosts.delete"), 100u);

  out = structured(call("tarno_discover", Json{{"query", "删除主机"}}));
  ASSERT_FALSE(out["items"].empty());
  // A found item has just these three members; the schema and the permission come from
  // tarno_describe.
  EXPECT_EQ(out["items"][0], (Json{{"action", "hosts.delete"},
                                   {"domain", "profiles"},
                                   {"summary", "Delete an authorized saved SSH host by revision."}}));

  // "ssh" meets the lower-cased summaries and the names, never the stored
  // keyword SSH: 41 actions, five pages of 8 then 1.
  out = structured(call("tarno_discover", Json{{"query", "ssh"}}));
  EXPECT_EQ(out["items"].size(), 8u);
  // The cursor is an offset into the matches, not a page number: after the first 8 of 41 it is 8,
  // and the page at 40 holds the one match left and ends with null.
  EXPECT_EQ(out["next_cursor"], 8);
  out = structured(call("tarno_discover", Json{{"query", "ssh"}, {"cursor", 16}}));
  EXPECT_EQ(out["items"].size(), 8u);
  EXPECT_EQ(out["next_cursor"], 24);
  out = structured(call("tarno_discover", Json{{"query", "ssh"}, {"cursor", 24}}));
  EXPECT_EQ(out["items"].size(), 8u);
  EXPECT_EQ(out["next_cursor"], 32);
  out = structured(call("tarno_discover", Json{{"query", "ssh"}, {"cursor", 32}}));
  EXPECT_EQ(out["items"].size(), 8u);
  EXPECT_EQ(out["next_cursor"], 40);
  out = structured(call("tarno_discover", Json{{"query", "ssh"}, {"cursor", 40}}));
  EXPECT_EQ(out["items"].size(), 1u);
  EXPECT_EQ(out["next_cursor"], nullptr);
  // An offset past the last match gives an empty final page, not an error.
  out = structured(call("tarno_discover", Json{{"query", "ssh"}, {"cursor", 100}}));
  EXPECT_EQ(out, (Json{{"items", Json::array()}, {"next_cursor", nullptr}}));
  // No match is an empty optional, which keeps the action out of the results.
  EXPECT_FALSE(catalog::find("groups.create")->score("ssh"));

  out = structured(call("tarno_discover", Json{{"domain", "profiles"}}));
  EXPECT_EQ(out["items"].size(), 8u);
  EXPECT_EQ(out["next_cursor"], 8);
  EXPECT_EQ(out["items"][0]["action"], "groups.create");
  // The domain is compared exactly. An empty string is still a filter and matches nothing, unlike
  // a blank query, which is treated as absent.
  for (const char* domain : {"", "Profiles", "Resources"}) {
    out = structured(call("tarno_discover", Json{{"domain", domain}}));
    EXPECT_EQ(out, (Json{{"items", Json::array()}, {"next_cursor", nullptr}})) << domain;
  }

  const Json too_long = {{"code", "invalid_input"}, {"data", nullptr}, {"message", "Search filters are too long."}};
  EXPECT_EQ(structured(call("tarno_discover", Json{{"domain", std::string(33, 'a')}})), too_long);
  EXPECT_EQ(structured(call("tarno_discover", Json{{"query", std::string(257, 'a')}})), too_long);
  // The query's length is measured after trimming. This one is 259 bytes long with its blanks but
  // 256 without them, which is still allowed, while 257 is refused above.
  EXPECT_NE(structured(call("tarno_discover", Json{{"query", "  " + std::string(256, 'A') + " "}})), too_long);
  // The scope is asked before the filters are looked at.
  core.scope = std::unexpected(RpcError("permission_denied", "revoked"));
  EXPECT_EQ(structured(call("tarno_discover", Json{{"domain", std::string(33, 'a')}}))["message"], "revoked");
}

TEST_F(Tools, ScoreCountsTokensAndChineseKeywords) {
  // A renamed or removed action would make find return null, and this line would then dereference
  // it.
  const catalog::Action& create = *catalog::find("hosts.create");
  EXPECT_EQ(create.score("保存主机"), 2u);          // a token of the haystack, and a keyword inside the query
  EXPECT_EQ(create.score("新增主机保存主机"), 2u);  // two, without blanks
  // One point for each of the two tokens.
  EXPECT_EQ(create.score("create host"), 2u);
  EXPECT_EQ(create.score("create create"), 2u);  // repeated tokens count each time
  // Zero and no value are different outcomes: a query without tokens scores 0, while one whose
  // tokens match nothing gives an empty optional, as the next line shows.
  EXPECT_EQ(create.score(""), 0u);
  EXPECT_FALSE(create.score("redis"));
}

TEST_F(Tools, DescribeOneToThreeVisibleActions) {
  // The limit counts entries, not distinct names, so the same action four times is too many.
  const Json four = {{"actions", {"hosts.get", "hosts.get", "hosts.get", "hosts.get"}}};
  for (const Json& arguments : {Json{{"actions", Json::array()}}, four}) {
    EXPECT_EQ(
        structured(call("tarno_describe", arguments)),
        (Json{
            {"code", "invalid_input"}, {"data", nullptr}, {"message", "Describe one to three actions per request."}}));
  }
  // The number of actions is checked before the scope is asked for. Discovery does it the other
  // way round and asks for the scope before it checks its filters.
  EXPECT_TRUE(core.calls.empty());

  Json out = structured(call("tarno_describe", Json{{"actions", {"hosts.get", "connection.open", "hosts.get"}}}));
  // Repeated names are answered once per mention and in the order asked, so hosts.get fills the
  // first and the third place.
  ASSERT_EQ(out["items"].size(), 3u);
  const Json& first = out["items"][0];
  EXPECT_EQ(first["action"], "hosts.get");
  EXPECT_EQ(first["version"], 1);
  EXPECT_EQ(first["permission"], "profiles.manage");
  EXPECT_EQ(first["input_schema"]["title"], "Id");
  EXPECT_EQ(first["result"], "Returns ID, address, port, username, authentication method, group and revision.");
  // Search keywords and the output schema stay out of the description; the result member tells in
  // words what comes back.
  EXPECT_FALSE(first.contains("keywords"));
  EXPECT_FALSE(first.contains("output_schema"));
  // Checks the order in the written text: action comes first, then domain. The cut at 40
  // characters falls just before the closing quote of profiles.
  EXPECT_EQ(json::write(first).substr(0, 40), R"({"action":"hosts.get","domain":"profiles)");

  // One unknown name fails the whole request, with no partial list. The same holds below for one
  // action that the scope hides.
  out = structured(call("tarno_describe", Json{{"actions", {"hosts.get", "nothing", "hosts.move"}}}));
  EXPECT_EQ(out["code"], "unknown_action");
  core.scope = grant_scope({"connections"});
  out = structured(call("tarno_describe", Json{{"actions", {"connection.open", "hosts.get"}}}));
  EXPECT_EQ(out["code"], "permission_denied");
}

TEST_F(Tools, WaitForwardsFiveMembers) {
  core.answers["mcp.wait"] = Json{{"state", "running"}};
  Json out = structured(call("tarno_wait", Json{{"kind", "execution"}, {"id", "e"}}));
  EXPECT_EQ(out, (Json{{"state", "running"}}));
  // A single call: tarno_wait does not ask for the scope first, it goes straight to mcp.wait.
  ASSERT_EQ(core.calls.size(), 1u);
  EXPECT_EQ(
      core.calls[0].second,
      (Json{
          {"cursor", nullptr}, {"id", "e"}, {"kind", "execution"}, {"session_id", nullptr}, {"timeout_ms", nullptr}}));
  call("tarno_wait", Json{{"kind", "ssh_session"}, {"id", "s"}, {"timeout_ms", 20000}, {"cursor", "c"}});
  EXPECT_EQ(core.calls[1].second["timeout_ms"], 20000);
  EXPECT_EQ(core.calls[1].second["cursor"], "c");
}

// Visibility over rows of every gate kind, the rows made here.
TEST(Visibility, GatesAgainstScopes) {
  // Builds a row from the three fields the gates are tested with; the others are
  // value-initialized. No catalog lookup takes place, so these cases stay valid when the real rows
  // change.
  auto row = [](std::string_view name, std::string_view method, std::string_view permission) {
    catalog::Action a{};
    a.name = name;
    a.method = method;
    a.permission = permission;
    return a;
  };
  // The capability list is empty on purpose: what this caller sees comes from all_permissions
  // alone.
  const Json desktop = {{"all_permissions", true}, {"capabilities", Json::array()}};
  struct Case {
    catalog::Action action;
    Json scope;
    bool visible;
  };
  // A plus sign in a permission means that all parts are needed. Some rows ask for something other
  // than their permission text: redis.write also needs redis.read, and logs.get takes either
  // logs.read with sftp.read or android.logs alone. Full permissions do not open agent file
  // staging, the local shell or the SQL export. The last rows hold malformed scopes: entries that
  // are not strings, the string "true" and a scope that is no object grant nothing, yet
  // resource.list stays visible because it needs nothing.
  const Case cases[] = {
      {row("agent_files.stage", "mcp.agent_files.stage", ""), desktop, false},
      {row("agent_files.stage", "mcp.agent_files.stage", ""), Json{{"agent_artifacts", true}}, true},
      {row("agent_files.shared", "mcp.agent_files.shared", ""), grant_scope({}), true},
      {row("agent_files.upload", "mcp.agent_files.upload", ""), grant_scope({"sftp.write"}), true},
      {row("agent_files.browse", "mcp.agent_files.browse", ""), grant_scope({"sftp.write"}), false},
      {row("agent_files.targets", "mcp.agent_files.targets", ""), grant_scope({"sftp.write"}), true},
      {row("local.shell.open", "mcp.local.shell.open", "exec"), desktop, false},
      {row("database.query.export", "mcp.database.query.export", "database.read+files.write"), desktop, false},
      {row("resource.list", "mcp.inventory", ""), Json("not an object"), true},
      {row("logs.get", "mcp.logs.get", "logs.follow"), grant_scope({"logs.read"}), false},
      {row("logs.get", "mcp.logs.get", "logs.follow"), grant_scope({"logs.read", "sftp.read"}), true},
      {row("logs.get", "mcp.logs.get", "logs.follow"), grant_scope({"android.logs"}), true},
      {row("trust.list", "mcp.desktop.trust.list", "scope.all"), desktop, true},
      {row("trust.list", "mcp.desktop.trust.list", "scope.all"), grant_scope({"connections"}), false},
      {row("redis.key.delete", "mcp.redis.key.delete", "redis.write"), grant_scope({"redis.write"}), false},
      {row("redis.key.delete", "mcp.redis.key.delete", "redis.write"), grant_scope({"redis.write", "redis.read"}),
       true},
      {row("monitor.terminate", "mcp.monitor.terminate", "monitor.read+exec"), grant_scope({"monitor.read"}), false},
      {row("monitor.terminate", "mcp.monitor.terminate", "monitor.read+exec"), grant_scope({"exec", "monitor.read"}),
       true},
      {row("zmodem.get", "mcp.zmodem.get", "terminal+files.read+files.write"), grant_scope({"terminal"}), false},
      {row("zmodem.get", "mcp.zmodem.get", "terminal+files.read+files.write"), desktop, true},
      {row("hosts.get", "mcp.host_get", "profiles.manage"), Json{{"capabilities", {1, Json::object()}}}, false},
      {row("hosts.get", "mcp.host_get", "profiles.manage"), Json{{"all_permissions", "true"}}, false},
      {row("hosts.get", "mcp.host_get", "profiles.manage"), Json("not an object"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.action.visible(c.scope), c.visible) << c.action.name << " " << c.scope.dump();

  // The rows of the catalog for the three kinds of caller.
  std::size_t desktop_sees = 0, manager_sees = 0, empty_sees = 0;
  for (const auto& a : catalog::actions()) {
    // visible returns a bool, so each row adds 0 or 1.
    desktop_sees += a.visible(desktop);
    manager_sees += a.visible(grant_scope({"profiles.manage"}));
    empty_sees += a.visible(grant_scope({}));
  }
  // The desktop sees all but the ten agent-file actions, the six local
  // shell actions and the SQL export, which no caller sees; every grant the
  // four shared-file ones, the two resource actions and the handoff
  // release, which need nothing; profiles.manage brings the three SQL and
  // three Redis profile actions too.
  EXPECT_EQ(desktop_sees, catalog::actions().size() - 17);
  // Seven of these are the ones every grant sees and six are the SQL and Redis profile actions,
  // which leaves eight others opened by profiles.manage.
  EXPECT_EQ(manager_sees, 21u);  // not the three that also need exec, nor connection.open
  // Four shared-file actions, two resource actions and the handoff release.
  EXPECT_EQ(empty_sees, 7u);
}

}  // namespace
}  // namespace tarno::mcp::testing
