/*
 * Builds localized RPC errors for logs and attaches a detail text, first replacing error data that
 * is not an object with an empty one.
 */
#include "tarno/core/logs/errors.hpp"

#include <utility>

namespace tarno::core::logs {

protocol::RpcError LogError::make(std::string_view code, std::string_view key) {
  return protocol::RpcError::localized(code, key);
}

protocol::RpcError LogError::detail(protocol::RpcError error, std::string text) {
  if (!error.data.is_object()) error.data = nlohmann::json::object();
  error.data["detail"] = std::move(text);
  return error;
}

}  // namespace tarno::core::logs
