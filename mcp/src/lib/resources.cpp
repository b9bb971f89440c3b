// resources/list and resources/read over the core's inventory.
#include "tarno/mcp/resources.hpp"

#include <nlohmann/json.hpp>

#include "tarno/json/write.hpp"
#include "tarno/mcp/server.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::mcp {

namespace {

constexpr int kInvalidParams = -32602;
// What follows is a kind, a slash and the id in base64url.
constexpr std::string_view kItemPrefix = "tarno://inventory/";

ProtocolError invalid_uri() { return {kInvalidParams, "Invalid Tarno resource URI.", std::nullopt}; }

json::Value descriptor(std::string uri, std::string name) {
  json::Value out = json::Value::object();
  out["mimeType"] = "application/json";
  out["name"] = std::move(name);
  out["uri"] = std::move(uri);
  return out;
}

}  // namespace

ResourceUri classify_resource_uri(std::string_view uri) {
  ResourceUri out;
  if (uri == kInventoryRoot) {
    out.form = ResourceUri::Form::root;
    return out;
  }
  if (!uri.starts_with(kItemPrefix)) return out;
  const std::string_view rest = uri.substr(kItemPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return out;
  const std::string_view encoded = rest.substr(slash + 1);
  out.form = ResourceUri::Form::invalid;
  // Tested before decoding, so an overlong id costs no decoding work.
  if (encoded.size() > kMaxEncodedId) return out;
  auto bytes = text::base64url::decode(encoded);
  if (!bytes || bytes->empty() || bytes->size() > kMaxId) return out;
  std::string id(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The id goes on to the core as a JSON string, and JSON text must be UTF-8.
  if (!text::utf8::valid(id)) return out;
  out.form = ResourceUri::Form::item;
  out.kind = std::string(rest.substr(0, slash));
  out.id = std::move(id);
  return out;
}

// The JSON-RPC code must be an integer, so the core's textual code travels inside `data`. The
// number is the same for every core error; clients tell them apart by data.code.
ProtocolError resource_error(const protocol::RpcError& error) {
  json::Value data = json::Value::object();
  data["code"] = error.code;
  data["data"] = error.data;
  return {kInvalidParams, error.message, std::move(data)};
}

boost::asio::awaitable<std::expected<json::Value, ProtocolError>> TarnoMcp::list_resources(
    const json::Value& params) const {
  // Points into `params`, which the caller must keep until this coroutine ends. A cursor that is
  // not a string is treated as none and starts at the first page.
  const json::Value* cursor = nullptr;
  if (params.is_object())
    if (const auto it = params.find("cursor"); it != params.end() && it->is_string()) cursor = &*it;
  json::Value query = json::Value::object();
  query["cursor"] = cursor ? *cursor : json::Value(nullptr);
  auto outcome = co_await rpc("mcp.inventory", std::move(query));
  if (!outcome) co_return std::unexpected(resource_error(outcome.error()));
  json::Value resources = json::Value::array();
  // The inventory root is listed on the first page only; later pages would repeat it.
  if (!cursor) resources.push_back(descriptor(std::string(kInventoryRoot), "Tarno inventory"));
  if (const auto items = outcome->find("items"); items != outcome->end() && items->is_array()) {
    for (const auto& item : *items) {
      // An item without a textual uri and name is passed over, so one odd entry does not fail the
      // whole page.
      if (!item.is_object()) continue;
      const auto uri = item.find("uri");
      const auto name = item.find("name");
      if (uri == item.end() || !uri->is_string() || name == item.end() || !name->is_string()) continue;
      resources.push_back(descriptor(uri->get<std::string>(), name->get<std::string>()));
    }
  }
  json::Value out = json::Value::object();
  out["resources"] = std::move(resources);
  // The last page has no nextCursor at all, which is how a client knows to stop.
  if (const auto next = outcome->find("next_cursor"); next != outcome->end() && next->is_string())
    out["nextCursor"] = *next;
  co_return out;
}

boost::asio::awaitable<std::expected<json::Value, ProtocolError>> TarnoMcp::read_resource(
    const json::Value& params) const {
  std::string uri;
  if (params.is_object())
    if (const auto it = params.find("uri"); it != params.end() && it->is_string()) uri = it->get<std::string>();
  ResourceUri classified = classify_resource_uri(uri);
  Outcome outcome;
  // Only root and item reach the core; the other two forms return here, so `outcome` is set when
  // the switch is left.
  switch (classified.form) {
    case ResourceUri::Form::root:
      outcome = co_await rpc("mcp.inventory", json::Value::object());
      break;
    case ResourceUri::Form::item: {
      json::Value query = json::Value::object();
      query["id"] = std::move(classified.id);
      query["kind"] = std::move(classified.kind);
      outcome = co_await rpc("mcp.resource", std::move(query));
      break;
    }
    case ResourceUri::Form::unknown:
      co_return std::unexpected(resource_error(protocol::RpcError("not_found", "Tarno resource is unavailable.")));
    case ResourceUri::Form::invalid:
      co_return std::unexpected(invalid_uri());
  }
  if (!outcome) co_return std::unexpected(resource_error(outcome.error()));
  json::Value content = json::Value::object();
  content["mimeType"] = "application/json";
  // The core's whole answer is written as JSON into one text field, so the client has to parse it
  // again.
  content["text"] = json::write(*outcome);
  // The URI goes back as it was asked for. It can be moved now because `classified` holds its own
  // strings.
  content["uri"] = std::move(uri);
  json::Value out = json::Value::object();
  out["contents"] = json::Value::array({std::move(content)});
  co_return out;
}

}  // namespace tarno::mcp
