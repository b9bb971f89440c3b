#pragma once
// The inventory as MCP resources: "tarno://inventory" is the first page of
// the caller's inventory, "tarno://inventory/<kind>/<base64url id>" one of
// its items. The core decides what is listed and how it is paged; this side
// only classifies URIs, sends one core call per request and maps errors.
#include <string>
#include <string_view>

#include "tarno/protocol/rpc_error.hpp"

namespace tarno::mcp {

inline constexpr std::string_view kInventoryRoot = "tarno://inventory";
inline constexpr std::size_t kMaxEncodedId = 350;
inline constexpr std::size_t kMaxId = 256;

struct ResourceUri {
  enum class Form { root, item, unknown, invalid } form = Form::unknown;
  std::string kind;  // of an item, unchecked: the core knows the kinds
  std::string id;    // decoded, 1 to 256 bytes of UTF-8
};

// Compared byte for byte; an encoded id over 350 bytes is invalid before
// any decoding.
ResourceUri classify_resource_uri(std::string_view uri);

struct ProtocolError;
// -32602 with the core's message and data {code, data}, whatever its code.
ProtocolError resource_error(const protocol::RpcError& error);

}  // namespace tarno::mcp
