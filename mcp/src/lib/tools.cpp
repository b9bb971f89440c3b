// The four meta tools: their records and published schemas, the router
// that reads a call's arguments into a record, and the tool bodies.
#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "../catalog/text.hpp"
#include "tarno/json/json.hpp"
#include "tarno/mcp/catalog/catalog.hpp"
#include "tarno/mcp/server.hpp"

namespace tarno::mcp {

namespace asio = boost::asio;
using protocol::RpcError;

namespace {

constexpr std::size_t kMaxQuery = 256;
constexpr std::size_t kMaxDomain = 32;
// Actions per discovery page; tarno_discover uses it both to cut the page and to work out the next
// cursor.
constexpr std::size_t kPage = 8;

json::Value empty_object() { return json::Value::object(); }

// The arguments of a tarno_call: any JSON object, kept as it is.
struct AnyObject {};

}  // namespace

}  // namespace tarno::mcp

// Moved out of the call's arguments rather than copied: they may carry a
// console input's data.
template <>
struct tarno::json::Codec<tarno::mcp::AnyObject> {
  using type = Value;
  // The only test is that the value is an object. What its members must be depends on the action,
  // whose own validator looks at them later in tarno_call.
  template <class V>
  static bool read(V& v, Value& out, std::string& error) {
    if (!v.is_object()) return detail::fail(error, texts::invalid_type(v, "a map"));
    out = detail::take<V>(v);
    return true;
  }
  static void write(std::string& out, const Value& v) { write_to(out, v); }
  static Value to_value(const Value& v) { return v; }
  // additionalProperties is set to true because the schema of a tarno_call cannot know which
  // action will be named; the agent gets the exact members from tarno_describe.
  static Value schema(SchemaGenerator&) {
    Value s = Value::object();
    s["type"] = "object";
    s["additionalProperties"] = true;
    return s;
  }
};

namespace tarno::mcp {

namespace {

// With neither query nor domain the tool lists domains, and the cursor then plays no part.
// Otherwise the cursor is an offset into the sorted matches.
struct Discover {
  std::optional<std::string> query;
  std::optional<std::string> domain;
  std::optional<std::uint64_t> cursor;
  friend constexpr auto json_record(json::tag<Discover>) {
    return json::record<Discover>(
        "Discover",
        json::field("query", &Discover::query).describe("Search in Chinese or English, or enter an exact action ID."),
        json::field("domain", &Discover::domain),
        json::field("cursor", &Discover::cursor)
            .as<std::optional<json::usize>>()
            .describe("Offset from a previous discovery page."));
  }
};

// The limit of three is told only in the description; tarno_describe enforces it after the record
// is read.
struct Describe {
  std::vector<std::string> actions;
  friend constexpr auto json_record(json::tag<Describe>) {
    return json::record<Describe>(
        "Describe", json::field("actions", &Describe::actions).describe("One to three action IDs to describe."));
  }
};

// A call without `arguments` reads as one with an empty object, so actions that need none can be
// called by name alone.
struct Call {
  std::string action;
  json::Value arguments;
  friend constexpr auto json_record(json::tag<Call>) {
    return json::record<Call>("Call",
                              json::field("action", &Call::action).describe("Exact action ID returned by discovery."),
                              json::field("arguments", &Call::arguments).as<AnyObject>().or_default(&empty_object));
  }
};

// The descriptions tell the agent which kinds and times make sense. The record itself reads any
// string as the kind, and call_tool passes the members on to the core.
struct Wait {
  std::string kind;
  std::string id;
  std::optional<std::string> session_id;
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> timeout_ms;
  friend constexpr auto json_record(json::tag<Wait>) {
    return json::record<Wait>(
        "Wait",
        json::field("kind", &Wait::kind)
            .describe("execution, ssh_session, local_shell, database_query, transfer, transfer_batch, "
                      "zmodem_transfer, android_shell, android_install, serial_session, log_session, or "
                      "redis_subscription"),
        json::field("id", &Wait::id),
        json::field("session_id", &Wait::session_id).describe("Required for database_query."),
        json::field("cursor", &Wait::cursor)
            .describe("Previous observation cursor. Omit to wait for execution to finish."),
        json::field("timeout_ms", &Wait::timeout_ms)
            .describe("Maximum wait time, from 0 to 10000 ms. Defaults to 1000 ms."));
  }
};

// The unknown and the ungranted action have separate codes, so an agent can tell a wrong name,
// which it can search for, from a missing grant.
RpcError unknown_action() { return RpcError("unknown_action", "Find available actions with tarno_discover."); }
RpcError not_granted() { return RpcError("permission_denied", "The action requires an additional Tarno grant."); }
RpcError bad_input(std::string message) { return RpcError("invalid_input", std::move(message)); }

// The error result of arguments that do not read as the record.
ToolResult unreadable(std::string text) {
  return ToolResult::text_only("failed to deserialize parameters: " + std::move(text));
}

// The schema is held as a function, not as a value, so that the table can be constexpr and a
// schema is built only when first asked for.
struct Tool {
  std::string_view name;
  std::string_view description;
  const json::Value& (*schema)();
};

template <class T>
const json::Value& cached_schema() {
  // Built on the first call, once per record type even with several threads, and kept until the
  // program ends. The returned reference therefore stays valid.
  static const json::Value schema = json::root_schema<T>();
  return schema;
}

// Sorted by name: the order tools/list answers.
constexpr std::array<Tool, 4> kTools = {{
    {"tarno_call",
     "Call a registered Tarno action. Start with resource.list to find resources by name and use IDs in subsequent "
     "calls.",
     &cached_schema<Call>},
    {"tarno_describe", "Get the exact parameters, permissions, and result shape of up to three Tarno actions.",
     &cached_schema<Describe>},
    {"tarno_discover",
     "Search available Tarno actions in Chinese or English. Omit filters to list domains. Use resource.list to find "
     "actual saved resources and sessions.",
     &cached_schema<Discover>},
    {"tarno_wait",
     "Wait for a running Tarno task or console to change. Returns state and an observation cursor; output is read "
     "separately.",
     &cached_schema<Wait>},
}};

// An absent member goes to the core as an explicit null rather than being left out.
json::Value optional_value(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

// Makes structured content that is an object in every case: an error becomes code, message and
// data, an object passes as it is, and any other value is wrapped, so that 5 becomes {"value":5}.
ToolResult ToolResult::of(Outcome outcome) {
  ToolResult out;
  if (!outcome) {
    json::Value content = json::Value::object();
    content["code"] = std::move(outcome.error().code);
    content["message"] = std::move(outcome.error().message);
    content["data"] = std::move(outcome.error().data);
    out.structured = std::move(content);
    out.error = true;
  } else if (outcome->is_object()) {
    out.structured = std::move(*outcome);
  } else {
    json::Value content = json::Value::object();
    content["value"] = std::move(*outcome);
    out.structured = std::move(content);
  }
  return out;
}

// Has no structured content, so tool_reply takes its plain way. The result is marked as an error,
// since its one use is for arguments that could not be read.
ToolResult ToolResult::text_only(std::string text) {
  ToolResult out;
  out.text = std::move(text);
  out.error = true;
  return out;
}

// Leaves the structured content in place and puts its JSON into the text item. tool_reply pastes
// that same text in as the structured content, so the text must remain exactly the written value.
json::Value ToolResult::unstructured() const {
  json::Value item = json::Value::object();
  item["type"] = "text";
  // Through a conditional the written text would be copied.
  if (structured)
    item["text"] = json::write(*structured);
  else
    item["text"] = text;
  json::Value out = json::Value::object();
  out["content"] = json::Value::array({std::move(item)});
  out["isError"] = error;
  return out;
}

json::Value ToolResult::value() && {
  // The text must be written first: the next line moves the structured content away. That move is
  // why the method can only be called on a result about to be dropped.
  json::Value out = unstructured();
  if (structured) out["structuredContent"] = std::move(*structured);
  return out;
}

json::Value tool_result(Outcome outcome) { return ToolResult::of(std::move(outcome)).value(); }

// The callback is held by shared pointer and as const, so copies of a TarnoMcp share one rather
// than copying what it captured.
TarnoMcp::TarnoMcp(Rpc rpc) : rpc_(std::make_shared<const Rpc>(std::move(rpc))) {}

asio::awaitable<Outcome> TarnoMcp::rpc(std::string_view method, json::Value params) const {
  // The method is copied into a string, so the call does not lean on the caller's view.
  auto pending = (*rpc_)(std::string(method), std::move(params));
  co_return co_await std::move(pending);
}

json::Value TarnoMcp::list_tools() const {
  json::Value tools = json::Value::array();
  for (const Tool& tool : kTools) {
    json::Value entry = json::Value::object();
    entry["name"] = tool.name;
    entry["description"] = tool.description;
    entry["inputSchema"] = tool.schema();
    tools.push_back(std::move(entry));
  }
  return tools;
}

// Routes a call to its tool by name. An unknown tool is a JSON-RPC error, while arguments that do
// not fit the record give an error result, which the agent gets to read and can correct.
asio::awaitable<std::expected<ToolResult, ProtocolError>> TarnoMcp::call_tool(std::string_view name,
                                                                              json::Value arguments) const {
  const auto tool = std::find_if(kTools.begin(), kTools.end(), [&](const Tool& t) { return t.name == name; });
  if (tool == kTools.end()) co_return std::unexpected(ProtocolError{-32602, "tool not found", std::nullopt});
  if (tool->name == "tarno_call") {
    // Only this tool reads from a value it may move out of, because its arguments can hold a
    // console input's data. The others read through const and copy their short members.
    auto call = json::read<Call>(std::move(arguments));
    if (!call) co_return unreadable(std::move(call.error()));
    co_return co_await tarno_call(std::move(call->action), std::move(call->arguments));
  }
  if (tool->name == "tarno_describe") {
    auto describe = json::read<Describe>(std::as_const(arguments));
    if (!describe) co_return unreadable(std::move(describe.error()));
    co_return co_await tarno_describe(std::move(describe->actions));
  }
  if (tool->name == "tarno_discover") {
    auto discover = json::read<Discover>(std::as_const(arguments));
    if (!discover) co_return unreadable(std::move(discover.error()));
    co_return co_await tarno_discover(std::move(discover->query), std::move(discover->domain), discover->cursor);
  }
  // The name was found in kTools and the other three have returned, so this is tarno_wait. A
  // further tool needs its own branch above, or its calls would be read as a Wait.
  auto wait = json::read<Wait>(std::as_const(arguments));
  if (!wait) co_return unreadable(std::move(wait.error()));
  json::Value params = json::Value::object();
  params["kind"] = std::move(wait->kind);
  params["id"] = std::move(wait->id);
  params["session_id"] = optional_value(wait->session_id);
  params["cursor"] = optional_value(wait->cursor);
  params["timeout_ms"] = wait->timeout_ms ? json::Value(*wait->timeout_ms) : json::Value(nullptr);
  co_return co_await tarno_wait(std::move(params));
}

// The steps run in order: find the action, fetch the scope, check the grant, validate, call the
// core. An unknown name costs no core call, and arguments are validated only for an action the
// scope allows.
asio::awaitable<ToolResult> TarnoMcp::tarno_call(std::string name, json::Value arguments) const {
  const catalog::Action* action = catalog::find(name);
  if (!action) co_return ToolResult::of(std::unexpected(unknown_action()));
  auto scope = co_await rpc("mcp.scope", json::Value::object());
  if (!scope) co_return ToolResult::of(scope);
  if (!action->visible(*scope)) co_return ToolResult::of(std::unexpected(not_granted()));
  auto validated = action->validate(std::move(arguments));
  if (!validated) co_return ToolResult::of(std::unexpected(std::move(validated.error())));
  // What goes to the core is the validator's result, not the agent's own arguments: a validator
  // may fill in or recast members, as those for terminal input do when they turn text into Base64.
  auto outcome = co_await rpc(action->method, std::move(*validated));
  co_return ToolResult::of(std::move(outcome));
}

asio::awaitable<ToolResult> TarnoMcp::tarno_discover(std::optional<std::string> query,
                                                     std::optional<std::string> domain,
                                                     std::optional<std::uint64_t> cursor) const {
  // The scope is fetched anew on each call and never kept, so a changed grant counts from the next
  // call on.
  auto scope = co_await rpc("mcp.scope", json::Value::object());
  if (!scope) co_return ToolResult::of(scope);
  const std::string q = catalog::text::normalize_query(query.value_or(""));
  // Lengths are in bytes, and the query's is taken after trimming and lower-casing. 85 Chinese
  // characters of three bytes each make 255 and pass; 86 make 258 and are refused.
  if (q.size() > kMaxQuery || (domain && domain->size() > kMaxDomain))
    co_return ToolResult::of(std::unexpected(bad_input("Search filters are too long.")));

  const auto actions = catalog::actions();
  // A query of white space alone is empty by now and counts as none. The set drops repeated
  // domains and lists them in byte order.
  if (!domain && q.empty()) {
    std::set<std::string_view> domains;
    for (const auto& action : actions) {
      if (action.visible(*scope)) domains.insert(action.domain);
    }
    json::Value out = json::Value::object();
    out["domains"] = json::Value::array();
    for (std::string_view d : domains) out["domains"].push_back(d);
    out["resource_action"] = "resource.list";
    co_return ToolResult::of(std::move(out));
  }

  std::vector<std::pair<unsigned, const catalog::Action*>> matches;
  for (const auto& action : actions) {
    if (domain && action.domain != *domain) continue;
    if (!action.visible(*scope)) continue;
    // An action without a score does not match and is left out, so the page offsets count matches
    // only.
    if (auto score = action.score(q)) matches.emplace_back(*score, &action);
  }
  // Highest score first. Ties go by name, which gives every request the same order; without that,
  // a cursor could skip or repeat actions between pages.
  std::sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->name < b.second->name;
  });
  const std::size_t m = matches.size();
  // The cursor comes from the agent and may be any number. Taking the minimum in 64 bits, before
  // narrowing, keeps start at or below m, so start + kPage cannot overflow and a cursor past the
  // end gives an empty page.
  const std::size_t start = cursor ? static_cast<std::size_t>(std::min<std::uint64_t>(*cursor, m)) : 0;
  const std::size_t end = std::min(start + kPage, m);
  json::Value out = json::Value::object();
  out["items"] = json::Value::array();
  for (std::size_t i = start; i < end; ++i) out["items"].push_back(matches[i].second->summary_item());
  // With 20 matches, cursor 8 gives items 8 to 15 and next_cursor 16; cursor 16 gives 16 to 19 and
  // null. With exactly 16, cursor 8 already gives null, as 16 is not below 16.
  out["next_cursor"] = start + kPage < m ? json::Value(start + kPage) : json::Value(nullptr);
  co_return ToolResult::of(std::move(out));
}

asio::awaitable<ToolResult> TarnoMcp::tarno_describe(std::vector<std::string> names) const {
  // Checked before the scope is fetched, so a bad count costs no core call.
  if (names.empty() || names.size() > 3)
    co_return ToolResult::of(std::unexpected(bad_input("Describe one to three actions per request.")));
  auto scope = co_await rpc("mcp.scope", json::Value::object());
  if (!scope) co_return ToolResult::of(scope);
  json::Value items = json::Value::array();
  // All or nothing: the first name that is unknown or not granted drops the items already
  // gathered. Items keep the order asked for, and a name given twice is described twice.
  for (const std::string& name : names) {
    const catalog::Action* action = catalog::find(name);
    if (!action) co_return ToolResult::of(std::unexpected(unknown_action()));
    if (!action->visible(*scope)) co_return ToolResult::of(std::unexpected(not_granted()));
    items.push_back(action->describe());
  }
  json::Value out = json::Value::object();
  out["items"] = std::move(items);
  co_return ToolResult::of(std::move(out));
}

asio::awaitable<ToolResult> TarnoMcp::tarno_wait(json::Value params) const {
  auto outcome = co_await rpc("mcp.wait", std::move(params));
  co_return ToolResult::of(std::move(outcome));
}

}  // namespace tarno::mcp
