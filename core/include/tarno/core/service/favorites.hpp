#pragma once
// favorites.list, favorites.save and favorites.delete: the user's saved
// terminal commands. Every call answers the whole list in its order.
#include <expected>
#include <string_view>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::favorites {

// Any other name is method_not_found "Unknown favorites operation".
// Blocking: run it on the database pool.
std::expected<json::Value, protocol::RpcError> favorites(Core& core, std::string_view method,
                                                         const json::Value& params);

}  // namespace tarno::core::service::favorites
