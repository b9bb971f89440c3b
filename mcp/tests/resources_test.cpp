// The inventory resources over a stand-in core: URI classes, the one core
// call per request and its parameters, descriptors, contents and errors;
// and subscriptions/listen of 2026-07-28.
#include "mcp_fixture.hpp"
#include "tarno/mcp/resources.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::mcp::testing {
namespace {

// Each test gets a fresh core, so a test's recorded calls and canned answers start empty; within
// one test they add up.
class Resources : public ::testing::Test {
 protected:
  // Sends one JSON-RPC request through serve, so the tests cover the HTTP layer as well. The id is
  // fixed at 7, which the subscription test expects back. An event stream is not JSON, so it
  // yields a null Json and the caller has to read the raw text from last.
  Json post(std::string method, Json params, bool modern = false) {
    // The protocol version has to be in the body's _meta and also in the request's
    // protocol_version below; both are set from the same flag so that they agree. Params must be
    // an object or null here, since indexing any other JSON type by key throws.
    if (modern)
      params["_meta"] = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                         {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
    HttpRequest request;
    request.method = "POST";
    request.content_type = "application/json";
    request.body = Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", params}}.dump();
    if (modern) request.protocol_version = "2026-07-28";
    last = run(serve(std::move(request), core.rpc()));
    if (last.body.starts_with("event:")) return Json();
    return Json::parse(last.body);
  }

  FakeCore core;
  // Overwritten by each post, so status, headers and body must be checked before the next request.
  HttpReply last;
};

std::string item_uri(std::string_view kind, std::string_view id) {
  return "tarno://inventory/" + std::string(kind) + "/" + text::base64url::encode(id);
}

TEST_F(Resources, UriClasses) {
  using F = ResourceUri::Form;
  const std::string id256(256, 'i');
  // A URI is unknown when it lacks the exact root, kind and id shape, and invalid when the shape
  // fits but the id does not decode: empty, padded, outside the URL alphabet, not UTF-8, or over
  // 256 bytes.
  const struct {
    std::string uri;
    F form;
  } cases[] = {
      {"tarno://inventory", F::root},
      {"tarno://inventory/", F::unknown},
      {"tarno://inventory/ssh_host", F::unknown},
      {"TARNO://inventory", F::unknown},
      {"tarno://inventory?x=1", F::unknown},
      {"tarno://inventoryx/ssh_host/aA", F::unknown},
      {"tarno://inventory/ssh_host/", F::invalid},
      {"tarno://inventory/ssh_host/aA==", F::invalid},
      {"tarno://inventory/ssh_host/a+b", F::invalid},
      {"tarno://inventory/ssh_host/aA/b", F::invalid},
      {"tarno://inventory/ssh_host/" + text::base64url::encode(std::string("\xFF\xFE")), F::invalid},
      {"tarno://inventory/ssh_host/" + std::string(351, 'A'), F::invalid},
      {item_uri("ssh_host", std::string(257, 'i')), F::invalid},
      {item_uri("ssh_host", id256), F::item},
      {item_uri("", "x"), F::item},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_resource_uri(c.uri).form, c.form) << c.uri;
  // 255 of the 256 bytes make 85 groups of three, which is 340 characters; the last byte takes two
  // more, with no padding.
  EXPECT_EQ(text::base64url::encode(id256).size(), 342u);
  const auto item = classify_resource_uri(item_uri("database_session", "s-1"));
  EXPECT_EQ(item.kind, "database_session");
  EXPECT_EQ(item.id, "s-1");
}

TEST_F(Resources, ListingPagesAndDescriptors) {
  // Only the first item survives: an entry is dropped when its uri is not a string, its name is
  // missing or it is not an object. One bad entry does not fail the page.
  core.answers["mcp.inventory"] =
      Json{{"items", Json::array({{{"uri", "tarno://inventory/local/bG9jYWw"}, {"name", "Local machine"}},
                                  {{"uri", 3}, {"name", "number uri"}},
                                  {{"uri", "tarno://inventory/x/eA"}},
                                  "not an object"})},
           {"next_cursor", "next"}};
  Json first = post("resources/list", Json::object());
  EXPECT_EQ(first["result"]["resources"],
            Json::parse(R"([{"mimeType":"application/json","name":"Tarno inventory","uri":"tarno://inventory"},
                            {"mimeType":"application/json","name":"Local machine","uri":"tarno://inventory/local/bG9jYWw"}])"));
  EXPECT_EQ(first["result"]["nextCursor"], "next");
  ASSERT_EQ(core.calls.size(), 1u);
  // A missing cursor is sent to the core as an explicit null.
  EXPECT_EQ(core.calls[0], (std::pair<std::string, Json>{"mcp.inventory", {{"cursor", nullptr}}}));

  // Comparing the whole result shows two things: a null next_cursor leaves nextCursor out, and a
  // page asked for by cursor does not repeat the root entry.
  core.answers["mcp.inventory"] = Json{{"items", Json::array()}, {"next_cursor", nullptr}};
  Json later = post("resources/list", {{"cursor", "abc"}});
  EXPECT_EQ(later["result"], (Json{{"resources", Json::array()}}));
  EXPECT_EQ(core.calls.back().second, (Json{{"cursor", "abc"}}));

  // An empty cursor is a cursor: no root, and the core's refusal.
  core.answers["mcp.inventory"] = std::unexpected(protocol::RpcError("invalid_input", "Invalid inventory cursor."));
  Json refused = post("resources/list", {{"cursor", ""}});
  // The core's message becomes the JSON-RPC message, while its own code moves into data.code
  // beside the fixed number.
  EXPECT_EQ(refused["error"], Json::parse(R"({"code":-32602,"message":"Invalid inventory cursor.",
                                             "data":{"code":"invalid_input","data":null}})"));
  EXPECT_EQ(core.calls.back().second, (Json{{"cursor", ""}}));
}

TEST_F(Resources, Reading) {
  // The members are given in reverse on purpose of the check below: the JSON object keeps its keys
  // sorted, so the text starts with items.
  core.answers["mcp.inventory"] = Json{{"next_cursor", nullptr}, {"items", Json::array()}};
  Json root = post("resources/read", {{"uri", "tarno://inventory"}});
  // Reading the root sends no cursor member at all, unlike listing, which sends null.
  EXPECT_EQ(core.calls.back(), (std::pair<std::string, Json>{"mcp.inventory", Json::object()}));
  EXPECT_EQ(root["result"]["contents"], Json::parse(R"([{"mimeType":"application/json",
      "text":"{\"items\":[],\"next_cursor\":null}","uri":"tarno://inventory"}])"));

  const std::string uri = item_uri("ssh_host", "h1");
  core.answers["mcp.resource"] = Json{{"id", "h1"}, {"kind", "ssh_host"}};
  Json item = post("resources/read", {{"uri", uri}});
  // The core gets the decoded id and the kind, not the URI; the reply repeats the URI that was
  // asked for.
  EXPECT_EQ(core.calls.back(), (std::pair<std::string, Json>{"mcp.resource", {{"id", "h1"}, {"kind", "ssh_host"}}}));
  EXPECT_EQ(item["result"]["contents"][0]["uri"], uri);
  EXPECT_EQ(item["result"]["contents"][0]["text"], R"({"id":"h1","kind":"ssh_host"})");

  // Taken before the refusals so that the check after both loops proves none of them reached the
  // core.
  const std::size_t calls = core.calls.size();
  for (const char* bad :
       {"tarno://inventory/", "tarno://inventory/ssh_host", "TARNO://inventory", "tarno://inventory?q"}) {
    Json answer = post("resources/read", {{"uri", bad}});
    EXPECT_EQ(answer["error"], Json::parse(R"({"code":-32602,"message":"Tarno resource is unavailable.",
                                              "data":{"code":"not_found","data":null}})"))
        << bad;
  }
  // An invalid URI is refused without a data member, whereas an unknown one above carries
  // not_found.
  for (const std::string& bad :
       {std::string("tarno://inventory/ssh_host/aA=="), "tarno://inventory/ssh_host/" + std::string(351, 'A')}) {
    Json answer = post("resources/read", {{"uri", bad}});
    EXPECT_EQ(answer["error"], Json::parse(R"({"code":-32602,"message":"Invalid Tarno resource URI."})")) << bad;
  }
  EXPECT_EQ(core.calls.size(), calls);

  core.answers["mcp.resource"] = std::unexpected(protocol::RpcError::localized("not_found", "x.key"));
  Json localized = post("resources/read", {{"uri", uri}});
  EXPECT_EQ(localized["error"]["data"]["code"], "not_found");
  EXPECT_TRUE(localized["error"]["data"]["data"].contains("i18n"));
}

TEST_F(Resources, ListenAcknowledgesAndEnds) {
  // Without the 2026-07-28 version the method does not exist, and the message is just its name.
  Json legacy = post("subscriptions/listen", {{"notifications", Json::object()}});
  EXPECT_EQ(legacy["error"]["code"], -32601);
  EXPECT_EQ(legacy["error"]["message"], "subscriptions/listen");

  post("subscriptions/listen", {{"notifications", {{"resourcesListChanged", true}}}}, true);
  ASSERT_EQ(last.status, 200u);
  ASSERT_EQ(last.headers.at(0), (std::pair<std::string, std::string>{"content-type", "text/event-stream"}));
  std::vector<Json> events;
  // Skips the six characters of the data prefix and takes the rest of the line. Moving on to its
  // end keeps the next search from finding the same event. If the last line had no newline, substr
  // would clip at the end of the body and the next search would stop the loop.
  for (std::size_t at = 0; (at = last.body.find("data: ", at)) != std::string::npos;) {
    const std::size_t end = last.body.find('\n', at);
    events.push_back(Json::parse(last.body.substr(at + 6, end - at - 6)));
    at = end;
  }
  ASSERT_EQ(events.size(), 2u) << last.body;
  EXPECT_EQ(events[0]["method"], "notifications/subscriptions/acknowledged");
  // The acknowledgement lists what was granted: nothing, although resourcesListChanged was asked
  // for.
  EXPECT_EQ(events[0]["params"]["notifications"], Json::object());
  EXPECT_EQ(events[0]["params"]["_meta"]["io.modelcontextprotocol/subscriptionId"], 7);
  // The second event is the response to the request itself, so it carries the request id, which
  // doubles as the subscription id in both events.
  EXPECT_EQ(events[1]["id"], 7);
  EXPECT_EQ(events[1]["result"]["_meta"]["io.modelcontextprotocol/subscriptionId"], 7);
  EXPECT_TRUE(core.calls.empty());
}

}  // namespace
}  // namespace tarno::mcp::testing
