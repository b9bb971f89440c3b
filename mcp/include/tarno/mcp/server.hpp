#pragma once
// The MCP server of the loopback endpoint, without its HTTP socket: the
// daemon hands each /mcp request that passed its checks to `serve`, with a
// callback that makes one core call as the agent who sent it.
//
// `serve` is the streamable-HTTP transport in stateless mode: one JSON-RPC
// message per POST, one JSON body per answer (202 for notifications and
// responses), no sessions and no standing event streams (405 for GET and
// DELETE); only subscriptions/listen of 2026-07-28 is answered as a short
// event stream that acknowledges and ends.
// It speaks the lifecycles of the revisions 2024-11-05 to 2025-11-25
// (initialize, then the MCP-Protocol-Version header) and of 2026-07-28
// (server/discover, and the protocol version and client capabilities in
// every request's _meta).
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::mcp {

using Outcome = std::expected<json::Value, protocol::RpcError>;
// Given a core method and its parameters, the outcome of that one call.
using Rpc = std::function<boost::asio::awaitable<Outcome>(std::string method, json::Value params)>;

// A JSON-RPC error of the MCP layer itself.
struct ProtocolError {
  int code = 0;
  std::string message;
  std::optional<json::Value> data;
};

// What a tool answers, held as one value until it is written. The result of
// an outcome carries its structured content (the object as it is, any other
// value as {"value": ...}, an error as {code, data, message}), and the text
// of its one text item is that content's compact JSON, written from it
// wherever the result is written; arguments that did not read give an error
// result of a text alone.
struct ToolResult {
  std::optional<json::Value> structured;
  std::string text;  // the text item when there is no structured content
  bool error = false;

  static ToolResult of(Outcome outcome);
  static ToolResult text_only(std::string text);

  // The result without its structured content: {content: [{text, type:
  // "text"}], isError}.
  json::Value unstructured() const;
  // The whole result, structured content included.
  json::Value value() &&;
};

// The handler of one request: the callback to the core and the router of
// the four tools. It keeps nothing between calls.
class TarnoMcp {
 public:
  explicit TarnoMcp(Rpc rpc);

  // The one road to the core: the callback's outcome, unchanged.
  boost::asio::awaitable<Outcome> rpc(std::string_view method, json::Value params) const;

  // The four tools, sorted by name: [{name, description, inputSchema}].
  json::Value list_tools() const;
  // The result of tools/call: a tool result, or -32602 "tool not found".
  boost::asio::awaitable<std::expected<ToolResult, ProtocolError>> call_tool(std::string_view name,
                                                                             json::Value arguments) const;

  // resources/list: the root first on a first page, then the page's items;
  // resources/read of the root or of one item. Errors as resource_error.
  boost::asio::awaitable<std::expected<json::Value, ProtocolError>> list_resources(const json::Value& params) const;
  boost::asio::awaitable<std::expected<json::Value, ProtocolError>> read_resource(const json::Value& params) const;

  boost::asio::awaitable<ToolResult> tarno_call(std::string action, json::Value arguments) const;
  boost::asio::awaitable<ToolResult> tarno_discover(std::optional<std::string> query, std::optional<std::string> domain,
                                                    std::optional<std::uint64_t> cursor) const;
  boost::asio::awaitable<ToolResult> tarno_describe(std::vector<std::string> actions) const;
  boost::asio::awaitable<ToolResult> tarno_wait(json::Value params) const;

 private:
  std::shared_ptr<const Rpc> rpc_;
};

// The tool result of an outcome, as a value (ToolResult::of, then value()).
json::Value tool_result(Outcome outcome);

// The server's instructions to agents, sent with initialize and
// server/discover.
std::string_view instructions();

struct HttpRequest {
  std::string method;  // "POST", "GET", ...
  std::optional<std::string> accept;
  std::optional<std::string> content_type;
  std::optional<std::string> protocol_version;  // MCP-Protocol-Version
  std::optional<std::string> mcp_method;        // Mcp-Method
  std::string body;
};

struct HttpReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // with content-type application/json when not empty
};

boost::asio::awaitable<HttpReply> serve(HttpRequest request, Rpc rpc);

}  // namespace tarno::mcp
