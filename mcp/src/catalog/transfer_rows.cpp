// transfer.start reads its arguments as a TransferStart with one more
// member, request_id, at the same level. Unlike the other records it lets
// unknown members through: the core method receives them and refuses them.
#include <nlohmann/json.hpp>

#include "tarno/json/schema.hpp"
#include "tarno/json/texts.hpp"
#include "tarno/mcp/catalog/transfer_arguments.hpp"

namespace tarno::mcp::catalog {

namespace arguments {

std::expected<TransferSubmit, std::string> read_transfer_submit(const json::Value& arguments) {
  if (!arguments.is_object()) return std::unexpected(json::texts::invalid_type(arguments, "struct TransferSubmit"));
  TransferSubmit out;
  const auto it = arguments.find("request_id");
  if (it == arguments.end()) return std::unexpected(json::texts::missing_field("request_id"));
  if (!it->is_string()) return std::unexpected(json::texts::invalid_type(*it, "a string"));
  out.request_id = it->get<std::string>();
  auto start = protocol::read_embedded_transfer_start(arguments);
  if (!start) return std::unexpected(std::move(start.error()));
  out.start = std::move(*start);
  return out;
}

}  // namespace arguments

json::Value transfer_submit_schema() {
  json::SchemaGenerator gen;
  json::Value properties = protocol::transfer_start_properties(gen);
  properties["request_id"] = {{"type", "string"},
                              {"description", "Unique retry key for this integration, 1 to 128 bytes."}};
  json::Value required = json::Value::array({"request_id"});
  for (const auto& name : protocol::transfer_start_required()) required.push_back(name);
  json::Value schema = {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
  return std::move(gen).finish_root(std::move(schema), "TransferSubmit");
}

Validated transfer_submit(json::Value arguments) {
  if (auto read = arguments::read_transfer_submit(arguments); !read)
    return std::unexpected(protocol::RpcError("invalid_input", std::move(read.error())));
  return arguments;
}

}  // namespace tarno::mcp::catalog
