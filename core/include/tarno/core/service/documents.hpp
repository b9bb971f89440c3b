#pragma once
// The desktop editor's drafts (documents.*): one routine serves the six
// methods under the core's drafts lock, checks every limit on identifiers,
// sizes and encodings, and leaves the version, count and file rules to the
// store's draft table.
#include <expected>
#include <string_view>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::documents {

// "documents.list", ".get", ".get_encoded", ".sync", ".delete"; any other
// name is a put. Takes the params over, moving texts out of them rather
// than copying. Blocking: run it inside blocking::database.
std::expected<json::Value, protocol::RpcError> documents(Core& core, std::string_view method, json::Value params);

}  // namespace tarno::core::service::documents
