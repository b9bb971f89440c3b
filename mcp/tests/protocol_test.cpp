// The streamable-HTTP service: JSON-RPC framing, the HTTP statuses, and the
// lifecycles of the legacy revisions and of 2026-07-28.
#include "mcp_fixture.hpp"
#include "tarno/json/write.hpp"

namespace tarno::mcp::testing {
namespace {

// The _meta member of params, without surrounding braces so that it can be joined with others.
// Both entries are needed: with the version alone, a 2026-07-28 request is refused with -32602.
constexpr std::string_view kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// The helpers build on each other: request and modern frame a JSON-RPC call, answer insists on
// status 200 and parses the body, and post runs serve to its end against the fake core. GoogleTest
// makes a new fixture for each test, so recorded calls and prepared answers do not carry over.
class Protocol : public ::testing::Test {
 protected:
  // The version stands for the protocol version given by the HTTP request, apart from any version
  // inside the body; nullopt leaves it unset. The reply status is not checked here, so refusals
  // can be examined too.
  HttpReply post(std::string body, std::optional<std::string> version = std::nullopt) {
    HttpRequest request;
    request.method = "POST";
    request.content_type = "application/json";
    request.accept = "application/json, text/event-stream";
    request.protocol_version = std::move(version);
    request.body = std::move(body);
    return run(serve(std::move(request), core.rpc()));
  }
  // JSON-RPC errors such as -32601 also arrive with status 200 and pass through here. A reply with
  // an empty body makes the parse throw, which fails the test.
  Json answer(std::string body, std::optional<std::string> version = std::nullopt) {
    HttpReply reply = post(std::move(body), std::move(version));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return Json::parse(reply.body);
  }
  // Sends no protocol version and no _meta, which selects the legacy behaviour.
  Json request(std::string_view method, std::string params = "{}") {
    return answer(R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":)" + params + "}");
  }
  // params_rest holds bare members, such as "name":"tarno_discover","arguments":{}, and is joined
  // to _meta with a comma only when it is not empty. The version is given both in _meta and beside
  // the body, since differing values are refused with -32020.
  Json modern(std::string_view method, std::string params_rest = "") {
    std::string params = "{" + std::string(kModernMeta) + (params_rest.empty() ? "" : "," + params_rest) + "}";
    return answer(R"({"jsonrpc":"2.0","id":"m","method":")" + std::string(method) + R"(","params":)" + params + "}",
                  "2026-07-28");
  }

  // The callback from rpc() keeps a pointer to this object, so it has to outlive the run of serve;
  // as a fixture member it does.
  FakeCore core;
};

// The four legacy revisions are echoed. An offer of 2026-07-28 or of an unknown revision gets
// 2025-11-25, the newest that initialize agrees to.
TEST_F(Protocol, InitializeAnswersTheClientsOlderRevision) {
  const std::pair<const char*, const char*> versions[] = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"},
                                                          {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},
                                                          {"2026-07-28", "2025-11-25"}, {"1999-01-01", "2025-11-25"}};
  for (const auto& [offered, answered] : versions) {
    const Json reply = request(
        "initialize",
        R"({"protocolVersion":")" + std::string(offered) +
            R"(","capabilities":{"sampling":{},"roots":{"listChanged":true}},"clientInfo":{"name":"t","version":"1"}})");
    const Json& result = reply["result"];
    EXPECT_EQ(result["protocolVersion"], answered) << offered;
    EXPECT_EQ(result["capabilities"], Json::parse(R"({"resources":{},"tools":{}})"));
    // The size is in bytes, so editing the instructions means updating this number.
    EXPECT_EQ(result["instructions"].get<std::string>().size(), 1005u);
    EXPECT_EQ(reply["id"], 1);
  }
  // The handshake is answered without asking the core, not even for the scope.
  EXPECT_TRUE(core.calls.empty());
}

TEST_F(Protocol, LegacyLifecycle) {
  EXPECT_EQ(request("ping")["result"], Json::object());
  // The result has a single member: a cursor is tolerated, no next cursor is returned, and the
  // modern resultType and ttlMs are absent.
  EXPECT_EQ(request("tools/list", R"({"cursor":"x"})")["result"].size(), 1u);
  // The extra parentheses are needed because the preprocessor would split the macro arguments at
  // commas inside braces.
  EXPECT_EQ(request("resources/templates/list")["result"], (Json{{"resourceTemplates", Json::array()}}));
  EXPECT_EQ(request("prompts/list")["result"], (Json{{"prompts", Json::array()}}));
  for (const char* method : {"prompts/get", "logging/setLevel", "resources/subscribe", "resources/unsubscribe",
                             "tasks/get", "skills/list", "subscriptions/listen", "no/such"}) {
    // The error message is the bare method name, and the HTTP status is still 200.
    EXPECT_EQ(request(method)["error"], (Json{{"code", -32601}, {"message", method}})) << method;
  }
  const Json discover = request("server/discover")["result"];
  EXPECT_EQ(discover["capabilities"], Json::parse(R"({"resources":{},"tools":{}})"));
  // Discovery lists 2026-07-28 even to a legacy client, although initialize does not settle on it.
  EXPECT_EQ(discover["supportedVersions"],
            Json::parse(R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])"));
  EXPECT_EQ(discover["instructions"], instructions());
  const Json unknown = request("tools/call", R"({"name":"nope","arguments":{}})");
  // An unknown tool is a JSON-RPC error, not a tool result with isError set.
  EXPECT_EQ(unknown["error"], (Json{{"code", -32602}, {"message", "tool not found"}}));
  // The call leaves arguments out, which must count as valid.
  EXPECT_FALSE(request("tools/call", R"({"name":"tarno_discover"})")["result"]["isError"].get<bool>());
}

TEST_F(Protocol, ModernLifecycle) {
  const Json discover = modern("server/discover")["result"];
  EXPECT_EQ(discover["resultType"], "complete");
  EXPECT_EQ(discover["instructions"], instructions());
  // ping exists only in the legacy lifecycle; here it is an unknown method.
  EXPECT_EQ(modern("ping")["error"], (Json{{"code", -32601}, {"message", "ping"}}));
  const Json tools = modern("tools/list")["result"];
  EXPECT_EQ(tools["tools"].size(), 4u);
  EXPECT_EQ(tools["resultType"], "complete");
  EXPECT_EQ(tools["ttlMs"], 0);
  const Json called = modern("tools/call", R"("name":"tarno_discover","arguments":{})")["result"];
  EXPECT_EQ(called["resultType"], "complete");
  EXPECT_EQ(called["structuredContent"]["resource_action"], "resource.list");
}

TEST_F(Protocol, RefusedBeforeDispatch) {
  struct Case {
    std::string body;
    std::optional<std::string> version;
    unsigned status;
    int code;
  };
  const std::string meta_without_capabilities =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})";
  // The rows differ in small ways that select the code. The unknown revision 2030-01-01 gives
  // -32600 when it comes with the HTTP request but -32022 when it stands in _meta. Naming
  // 2026-07-28 outside the body without a complete _meta gives -32602, and a _meta that
  // contradicts the outer version gives -32020.
  const Case cases[] = {
      {"{", std::nullopt, 400, -32700},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", std::nullopt, 400, -32600},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", std::nullopt, 400, -32600},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", std::nullopt, 400, -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "2030-01-01", 400, -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "2026-07-28", 400, -32602},
      {meta_without_capabilities, "2026-07-28", 400, -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{)" + std::string(kModernMeta) + "}}", "2025-11-25", 400,
       -32020},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2030-01-01"}}})",
       std::nullopt, 400, -32022},
  };
  for (const Case& c : cases) {
    const HttpReply reply = post(c.body, c.version);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(Json::parse(reply.body)["error"]["code"], c.code) << c.body;
  }
  // A notification and a client's response expect no answer, so they get 202 and an empty body.
  for (const char* body :
       {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", R"({"jsonrpc":"2.0","id":4,"result":{}})"}) {
    const HttpReply reply = post(body);
    EXPECT_EQ(reply.status, 202u) << body;
    EXPECT_TRUE(reply.body.empty());
  }
  for (const char* method : {"GET", "DELETE"}) {
    HttpRequest request;
    request.method = method;
    EXPECT_EQ(run(serve(request, core.rpc())).status, 405u);
  }
  HttpRequest text;
  text.method = "POST";
  text.content_type = "text/plain";
  // The body is a valid ping, so the content type alone causes the 415.
  text.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  EXPECT_EQ(run(serve(text, core.rpc())).status, 415u);
  // None of the requests above may reach the core, including the scope lookup.
  EXPECT_TRUE(core.calls.empty());
}

// A tool's answer is the JSON-RPC answer written whole, byte for byte, in
// both revisions: structured content of every kind of text, an error, a
// value that is not an object, and a result with no structured content.
TEST_F(Protocol, ToolAnswersAreTheWholeAnswerWritten) {
  std::string awkward = "line\r\n\"quoted\" back\\slash \x01\x1f\x7f / é 漢字 ";
  // The explicit length takes exactly two bytes, neither valid UTF-8 here: 0xff never occurs in
  // it, and 0xc3 lacks its continuation byte. The 40,000 further characters make the answer long.
  awkward += std::string("\xff\xc3", 2) + std::string(40'000, 'x');
  const Outcome outcomes[] = {
      Json{{"cursor", 40'100}, {"gap", false}, {"id", "c"}, {"state", "running"}, {"text", awkward}},
      Json{{"nested", {{"list", Json::array({1, -2, 3.5, nullptr, true})}, {"empty", Json::object()}}}},
      Json::array({"a", 1}),
      std::unexpected(protocol::RpcError("disconnected", "The console has ended.")),
  };
  const std::string read_arguments = R"({"action":"serial.shell.read","arguments":{"id":"c","cursor":0}})";
  for (const bool modern_era : {false, true}) {
    for (const Outcome& outcome : outcomes) {
      // The key is the action name with "mcp." in front, the method the core is asked for.
      // Assigning replaces the previous outcome, giving eight combinations of four outcomes and
      // two revisions.
      core.answers["mcp.serial.shell.read"] = outcome;
      Json result = tool_result(outcome);
      // The only difference expected between the revisions' results, apart from the id used in the
      // framing.
      if (modern_era) result["resultType"] = "complete";
      const Json id = modern_era ? Json("m") : Json(1);
      const Json whole{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}};
      const std::string params = R"({"name":"tarno_call","arguments":)" + read_arguments +
                                 (modern_era ? "," + std::string(kModernMeta) : "") + "}";
      const HttpReply reply =
          post(R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"method":"tools/call","params":)" + params + "}",
               modern_era ? std::optional<std::string>("2026-07-28") : std::nullopt);
      EXPECT_EQ(reply.status, 200u);
      // Expected text comes from json::write because nlohmann's dump() throws on invalid UTF-8 by
      // default.
      EXPECT_EQ(reply.body, json::write(whole)) << modern_era;
    }
  }
  const HttpReply unreadable = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tarno_call",)"
                                    R"("arguments":{"action":7}}})");
  const Json answer = Json::parse(unreadable.body);
  EXPECT_FALSE(answer["result"].contains("structuredContent"));
  // Writing the parsed answer again must give the same bytes, so this checks key order and spacing
  // without spelling out the error text.
  EXPECT_EQ(unreadable.body, json::write(answer));
}

}  // namespace
}  // namespace tarno::mcp::testing
