#pragma once
// The parameter convention every method shares for a required text.
#include <expected>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {

// The member `key` of `params` when it is a JSON string; otherwise
// invalid_input "Missing field: <key>".
std::expected<std::string_view, protocol::RpcError> string(const nlohmann::json& params, std::string_view key);

}  // namespace tarno::core::service
