// JSON-RPC over stateless streamable HTTP, and the lifecycle of each
// protocol revision: which requests each answers and how its results look.
#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "tarno/json/json.hpp"
#include "tarno/mcp/server.hpp"

namespace tarno::mcp {

namespace asio = boost::asio;

namespace {

// A request that claims this revision sets era.modern, which changes the methods answered and the
// members of a result. The others in kVersions share one set of rules.
constexpr std::string_view kModern = "2026-07-28";
constexpr std::string_view kNewestLegacy = "2025-11-25";
// Both the check of a claimed version and the list told to clients read this array, so a revision
// added here is accepted and announced at once.
constexpr std::array<std::string_view, 5> kVersions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                       "2026-07-28"};
constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";

// This and the next three are JSON-RPC 2.0's own codes; the last two lie in the range it leaves to
// servers.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kHeaderMismatch = -32020;
constexpr int kUnsupportedVersion = -32022;

bool supported(std::string_view version) {
  return std::find(kVersions.begin(), kVersions.end(), version) != kVersions.end();
}

// The empty objects offer resources and tools without any optional feature. listen_reply
// acknowledges an empty filter on the strength of that, so the two must change together.
json::Value capabilities() {
  json::Value out = json::Value::object();
  out["resources"] = json::Value::object();
  out["tools"] = json::Value::object();
  return out;
}

json::Value versions() {
  json::Value out = json::Value::array();
  for (std::string_view v : kVersions) out.push_back(v);
  return out;
}

// The message is the bare method name, with no wording around it.
ProtocolError not_found(std::string_view method) { return {kMethodNotFound, std::string(method), std::nullopt}; }

json::Value error_object(const ProtocolError& error) {
  json::Value out = json::Value::object();
  out["code"] = error.code;
  out["message"] = error.message;
  // The member is left out when there is no data, rather than sent as null.
  if (error.data) out["data"] = *error.data;
  return out;
}

HttpReply json_reply(unsigned status, const json::Value& message) {
  HttpReply reply;
  reply.status = status;
  reply.headers.emplace_back("content-type", "application/json");
  reply.body = json::write(message);
  return reply;
}

// A request refused before its id was read is answered with a null id, as JSON-RPC asks.
HttpReply error_reply(unsigned status, const json::Value& id, const ProtocolError& error) {
  json::Value message = json::Value::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["error"] = error_object(error);
  return json_reply(status, message);
}

HttpReply empty_reply(unsigned status) {
  HttpReply reply;
  reply.status = status;
  return reply;
}

// A media type matches when its name, before any parameters, is `wanted`
// in any letter case.
bool media_type_is(std::string_view value, std::string_view wanted) {
  // Without a semicolon, find gives npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" is cut to "Application/JSON" and matches "application/json".
  const std::size_t semicolon = value.find(';');
  std::string_view name = value.substr(0, semicolon);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  if (name.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Only the value is lowered, so `wanted` must be given in lower case. The cast matters:
    // std::tolower is undefined for a negative char.
    if (std::tolower(static_cast<unsigned char>(name[i])) != wanted[i]) return false;
  }
  return true;
}

// Takes the header item by item between commas; one match is enough. In "text/html,
// application/json;q=0.9" the second item matches, its leading space and its parameter being
// dropped by media_type_is.
bool accepts_json(std::string_view accept) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = accept.find(',', from);
    const std::string_view item = accept.substr(from, comma == std::string_view::npos ? accept.npos : comma - from);
    if (media_type_is(item, "application/json") || media_type_is(item, "application/*") || media_type_is(item, "*/*"))
      return true;
    if (comma == std::string_view::npos) return false;
    from = comma + 1;
  }
}

// Null and fractional ids are refused: a reply is matched to its request by this value.
bool valid_id(const json::Value& id) { return id.is_string() || id.is_number_integer(); }

// The version a request's _meta names, when it names one.
const json::Value* meta_member(const json::Value& params, std::string_view key) {
  // Null stands alike for params that are no object, a missing or odd _meta and a missing key. A
  // pointer that is returned points into `params`, so it must not be used once they are moved
  // away.
  if (!params.is_object()) return nullptr;
  const auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return nullptr;
  const auto it = meta->find(key);
  return it == meta->end() ? nullptr : &*it;
}

// What the later steps need to know of the request's revision. serve sets it once the version
// checks have passed; dispatch, modern_result and tool_reply go by it.
struct Era {
  bool modern = false;
};

using Answer = std::expected<json::Value, ProtocolError>;

json::Value initialize_result(const json::Value& params) {
  // An older client is answered in its own revision; any other gets the
  // newest legacy one, since a client that never offered 2026-07-28 would
  // refuse a server that answered with it.
  std::string_view version = kNewestLegacy;
  if (params.is_object()) {
    const auto offered = params.find("protocolVersion");
    if (offered != params.end() && offered->is_string()) {
      const auto& text = offered->get_ref<const std::string&>();
      // An offer of 2025-03-26 is answered with 2025-03-26; 2026-07-28, an unknown version or none
      // gets 2025-11-25. The view points into `params`, which outlive its use below.
      if (supported(text) && text != kModern) version = text;
    }
  }
  json::Value out = json::Value::object();
  out["protocolVersion"] = version;
  out["capabilities"] = capabilities();
  json::Value server = json::Value::object();
  server["name"] = "tarnod";
  server["version"] = "1";
  out["serverInfo"] = std::move(server);
  out["instructions"] = instructions();
  return out;
}

// Checks the shape of a tools/call before the tool router sees it. Faults found here become
// JSON-RPC errors, whereas a tool that fails answers with a result marked as an error.
asio::awaitable<std::expected<ToolResult, ProtocolError>> call_tool(const TarnoMcp& mcp, json::Value params) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
    co_return std::unexpected(ProtocolError{kInvalidParams, "Invalid params: tools/call needs a tool name", {}});
  json::Value arguments = json::Value::object();
  // A null `arguments` counts as omitted, and both give the tool an empty object.
  if (const auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
    if (!it->is_object())
      co_return std::unexpected(ProtocolError{kInvalidParams, "Invalid params: arguments must be an object", {}});
    // Moved out because arguments can be large. Only this member is emptied: the name is still
    // needed from `params`.
    arguments = std::move(*it);
  }
  // The name is passed as a view into `params`, which stay in this coroutine's frame until the
  // awaited call ends.
  co_return co_await mcp.call_tool(params["name"].get_ref<const std::string&>(), std::move(arguments));
}

// Gives the bare result of every method but tools/call and subscriptions/listen, which serve
// handles itself. The envelope and the members of the 2026-07-28 revision are added by serve, so a
// new method needs only a branch here, and a place in modern_result if its answer carries cache
// members.
asio::awaitable<Answer> dispatch(const TarnoMcp& mcp, std::string_view method, json::Value params, Era era) {
  if (method == "initialize") {
    if (era.modern) co_return std::unexpected(not_found(method));
    co_return initialize_result(params);
  }
  if (method == "ping") {
    // ping belongs to the older revisions here; a 2026-07-28 request for it gets the same error as
    // an unknown method.
    if (era.modern) co_return std::unexpected(not_found(method));
    co_return json::Value::object();
  }
  // Answered in either era, so a client can learn the versions before it settles on one.
  if (method == "server/discover") {
    json::Value out = json::Value::object();
    out["supportedVersions"] = versions();
    out["capabilities"] = capabilities();
    out["instructions"] = instructions();
    co_return out;
  }
  if (method == "tools/list") {
    json::Value out = json::Value::object();
    out["tools"] = mcp.list_tools();
    co_return out;
  }
  // The two resource methods are the branches here that ask the core; the others are answered from
  // what the process holds.
  if (method == "resources/list") co_return co_await mcp.list_resources(params);
  if (method == "resources/read") co_return co_await mcp.read_resource(params);
  // There are no templates, prompts or completions. Empty answers are given to these three methods
  // so that a client probing for them meets no error.
  if (method == "resources/templates/list") {
    json::Value out = json::Value::object();
    out["resourceTemplates"] = json::Value::array();
    co_return out;
  }
  if (method == "prompts/list") {
    json::Value out = json::Value::object();
    out["prompts"] = json::Value::array();
    co_return out;
  }
  if (method == "completion/complete") {
    json::Value completion = json::Value::object();
    completion["values"] = json::Value::array();
    completion["hasMore"] = false;
    json::Value out = json::Value::object();
    out["completion"] = std::move(completion);
    co_return out;
  }
  co_return std::unexpected(not_found(method));
}

// subscriptions/listen of the 2026-07-28 revision. The server offers no
// change notifications (neither listChanged nor subscribe), so the stream
// acknowledges an empty filter and ends at once with the listen's result:
// nothing stays open and nothing is held.
HttpReply listen_reply(const json::Value& id) {
  constexpr std::string_view kSubscriptionKey = "io.modelcontextprotocol/subscriptionId";
  json::Value meta = json::Value::object();
  // The listen request's own id serves as the subscription id, in the acknowledgement and in the
  // result, so the client can tie both to its request.
  meta[kSubscriptionKey] = id;
  json::Value ack = json::Value::object();
  ack["jsonrpc"] = "2.0";
  ack["method"] = "notifications/subscriptions/acknowledged";
  ack["params"] = json::Value{{"_meta", meta}, {"notifications", json::Value::object()}};
  json::Value result = json::Value::object();
  result["jsonrpc"] = "2.0";
  result["id"] = id;
  result["result"] = json::Value{{"_meta", meta}, {"resultType", "complete"}};
  HttpReply reply;
  reply.status = 200;
  reply.headers.emplace_back("content-type", "text/event-stream");
  reply.headers.emplace_back("cache-control", "no-cache");
  // In an event stream a blank line ends an event and a line break ends a data line. Each message
  // must therefore be written on one line, and the acknowledgement must come before the result
  // that closes the listen.
  reply.body =
      "event: message\ndata: " + json::write(ack) + "\n\nevent: message\ndata: " + json::write(result) + "\n\n";
  return reply;
}

// The members every result of the 2026-07-28 revision carries.
void modern_result(std::string_view method, json::Value& result) {
  result["resultType"] = "complete";
  // Only lists, reads and discovery carry the cache members. A tools/call result, which tool_reply
  // also passes through here, gets resultType alone.
  if (method == "tools/list" || method == "resources/list" || method == "resources/templates/list" ||
      method == "prompts/list" || method == "resources/read" || method == "server/discover") {
    result["ttlMs"] = 0;
    result["cacheScope"] = "private";
  }
}

// The answer of a tools/call, its result put in `message`. The one text
// item of a result with structured content holds that content written, and
// a page of console output makes it tens of kilobytes: the content is
// written once, for the text item, and that text goes in the answer as the
// structured content too. Its members are written in byte order of their
// keys, so the text goes right before the closing braces of the result and
// the answer when "structuredContent" is the last key of one and "result" of
// the other. Written whole, the answer also outgrew its buffer twice over,
// into a mapping of its own faulted in page by page.
HttpReply tool_reply(json::Value message, ToolResult tool, Era era) {
  // unstructured() must run before the content is moved or reset below, as it writes the text item
  // from it.
  json::Value& result = message["result"] = tool.unstructured();
  if (era.modern) modern_result("tools/call", result);
  if (!tool.structured) return json_reply(200, message);
  constexpr std::string_view kKey = "structuredContent";
  // The short way holds only while both keys come last. A modern result has content, isError and
  // resultType, which all sort before "structuredContent", and the answer has id, jsonrpc and
  // result. Adding a member that sorts later sends the answer down the plain way, which writes the
  // content a second time.
  if (std::prev(result.end()).key() >= kKey || std::prev(message.end()).key() != "result") {
    result[kKey] = std::move(*tool.structured);
    return json_reply(200, message);
  }
  // The text stands for the content from here on; the value goes before
  // the answer is written, which can then take the place it held.
  tool.structured.reset();
  // A reference into `message`, not a copy, so `message` must stay unchanged until the body is put
  // together. The text is already JSON, which is why it can be pasted in as a value.
  const std::string& text = result["content"][0]["text"].get_ref<const std::string&>();
  const std::string head = json::write(message);
  HttpReply reply;
  reply.status = 200;
  reply.headers.emplace_back("content-type", "application/json");
  // The 4 counts the bytes of ,\" and \": around the key, without the backslashes of the code. The
  // two braces cut from the head are the two appended at the end, so head.size() already covers
  // them. With a head of 100 bytes, the 17-letter key and a text of 1000, the body is 1121 bytes.
  reply.body.reserve(head.size() + kKey.size() + 4 + text.size());
  // A head ending in "isError":false}} loses its last two braces, takes the new member and gets
  // them back. This counts on the writer putting nothing between or after the closing braces.
  reply.body.append(head, 0, head.size() - 2).append(",\"").append(kKey).append("\":").append(text).append("}}");
  return reply;
}

}  // namespace

// Sent to clients by both initialize and server/discover. It names tools, actions and argument
// members, so renaming one of those means changing this text too.
std::string_view instructions() {
  return "Use tarno_discover to find actions and tarno_describe for parameters. Call resource.list to find "
         "authorized saved connections, active sessions, and jobs by name. For long SSH tasks, use "
         "remote_sessions.list or remote_sessions.create when granted. Save the host ID and remote session key, and "
         "use session.open with remote_session_key. After SSH disconnects, reopen the same key with a new request_id "
         "and read the current screen or a remote task log before sending input again. Use session.close to detach "
         "and remote_sessions.end only to intentionally terminate the remote session. For each new task, generate a "
         "fresh random six-character task_id containing uppercase ASCII letters and digits (for example K7M4Q2). "
         "Reuse it in exec.start and session.open throughout that task, including after reconnects and across "
         "hosts, and optionally supply a short task_title. Keep dedupe_key and request_id specific to each distinct "
         "execution, persistent session creation or terminal open. Read output only when needed.";
}

// Answers one HTTP request with no state kept for the next. Checks run from the HTTP headers to
// the JSON-RPC message to the protocol version, and the first that fails gives the reply with a
// 4xx status. Past them the status is 200, and a failure is told inside the JSON-RPC answer.
asio::awaitable<HttpReply> serve(HttpRequest request, Rpc rpc) {
  if (request.method != "POST") {
    HttpReply reply = empty_reply(405);
    reply.headers.emplace_back("allow", "POST");
    co_return reply;
  }
  const json::Value no_id(nullptr);
  if (!request.content_type || !media_type_is(*request.content_type, "application/json"))
    co_return error_reply(415, no_id,
                          {kInvalidRequest, "Unsupported Media Type: Content-Type must be application/json", {}});
  // A request without an Accept header passes, since HTTP reads its absence as accepting anything.
  if (request.accept && !accepts_json(*request.accept))
    co_return error_reply(406, no_id, {kInvalidRequest, "Not Acceptable: the client must accept application/json", {}});

  auto parsed = json::parse(request.body);
  if (!parsed) co_return error_reply(400, no_id, {kParseError, "Parse error: " + parsed.error().message, {}});
  json::Value message = std::move(*parsed);
  // A JSON array, the batch form of JSON-RPC, is not an object and is refused here too. contains
  // must come before the [] lookup, which would insert a missing member.
  if (!message.is_object() || !message.contains("jsonrpc") || message["jsonrpc"] != "2.0")
    co_return error_reply(400, no_id, {kInvalidRequest, "Invalid Request: one JSON-RPC 2.0 message per request", {}});

  const auto method_it = message.find("method");
  const auto id_it = message.find("id");
  if (method_it == message.end()) {
    // A client's answer to a server request: the server sends none, so
    // there is nothing to match it with.
    if (id_it != message.end() && (message.contains("result") || message.contains("error"))) co_return empty_reply(202);
    co_return error_reply(400, no_id, {kInvalidRequest, "Invalid Request: no method", {}});
  }
  if (!method_it->is_string())
    co_return error_reply(400, no_id, {kInvalidRequest, "Invalid Request: the method must be a string", {}});
  // A message without an id is a notification and may not be answered, so it gets an empty 202
  // whatever its method, before any version check.
  if (id_it == message.end()) co_return empty_reply(202);
  if (!valid_id(*id_it))
    co_return error_reply(400, no_id, {kInvalidRequest, "Invalid Request: the id must be a string or an integer", {}});

  const json::Value id = *id_it;
  const std::string method = method_it->get<std::string>();
  // Moved, because the arguments of a tools/call may be large. Omitted params become an empty
  // object; an explicit null stays null, which the readers below tolerate by testing for an object
  // first.
  json::Value params = message.contains("params") ? std::move(message["params"]) : json::Value::object();

  Era era;
  // initialize is left out because it settles the version itself, from the protocolVersion in its
  // params. An offer of an unknown version there is answered with a known one, not refused.
  if (method != "initialize") {
    const json::Value* claimed = meta_member(params, kVersionKey);
    if (claimed) {
      if (!claimed->is_string()) {
        co_return error_reply(400, id,
                              {kInvalidParams, "Invalid _meta envelope: the protocol version must be a string", {}});
      }
      const auto& version = claimed->get_ref<const std::string&>();
      if (!supported(version)) {
        json::Value data = json::Value::object();
        data["supported"] = versions();
        data["requested"] = version;
        co_return error_reply(400, id, {kUnsupportedVersion, "Unsupported protocol version: " + version, data});
      }
      // The headers repeat what the body says. An absent one is let through, but one that
      // disagrees is refused, so nothing that routes by header can take the request for another.
      if (request.protocol_version && *request.protocol_version != version)
        co_return error_reply(400, id,
                              {kHeaderMismatch, "MCP-Protocol-Version header does not match the request's _meta", {}});
      if (request.mcp_method && *request.mcp_method != method)
        co_return error_reply(400, id, {kHeaderMismatch, "Mcp-Method header does not match the request's method", {}});
      // The claimed version may also be an older one, which then gets the older rules.
      era.modern = version == kModern;
      if (era.modern) {
        const json::Value* client = meta_member(params, kCapabilitiesKey);
        if (!client || !client->is_object())
          co_return error_reply(400, id,
                                {kInvalidParams,
                                 "Invalid _meta envelope for protocol revision 2026-07-28: "
                                 "io.modelcontextprotocol/clientCapabilities must be an object",
                                 {}});
      }
    } else if (request.protocol_version) {
      // With no version in _meta the header alone is judged. An older version, or no header at
      // all, leaves era.modern false.
      if (!supported(*request.protocol_version))
        co_return error_reply(
            400, id, {kInvalidRequest, "Bad Request: Unsupported protocol version: " + *request.protocol_version, {}});
      // The header cannot stand in for the envelope: a 2026-07-28 request must also state its
      // client capabilities, which only _meta carries.
      if (*request.protocol_version == kModern)
        co_return error_reply(400, id,
                              {kInvalidParams,
                               "Request is missing the required _meta envelope for protocol revision 2026-07-28 "
                               "(io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities)",
                               {}});
    }
  }

  // In an older revision the method goes on to dispatch and comes back as not found.
  if (era.modern && method == "subscriptions/listen") co_return listen_reply(id);

  // Built for this request alone and kept in this frame, so it lives through the awaits below,
  // which call its members.
  TarnoMcp mcp(std::move(rpc));
  json::Value reply = json::Value::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  // Kept apart from dispatch so that tool_reply gets the ToolResult itself and can write its
  // content just once.
  if (method == "tools/call") {
    auto tool = co_await call_tool(mcp, std::move(params));
    if (tool) co_return tool_reply(std::move(reply), std::move(*tool), era);
    reply["error"] = error_object(tool.error());
    co_return json_reply(200, reply);
  }
  auto answer = co_await dispatch(mcp, method, std::move(params), era);
  if (answer) {
    // The members must be added before the answer is moved into the reply.
    if (era.modern) modern_result(method, *answer);
    reply["result"] = std::move(*answer);
  } else {
    reply["error"] = error_object(answer.error());
  }
  co_return json_reply(200, reply);
}

}  // namespace tarno::mcp
