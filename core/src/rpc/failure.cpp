/*
 * Reads a required string member of the request parameters; parameters that are no object, a
 * missing key and a value of another type all give the same invalid_input error.
 */
#include "tarno/core/rpc/failure.hpp"

#include <nlohmann/json.hpp>

#include "tarno/core/rpc/params.hpp"

namespace tarno::core::service {

std::expected<std::string_view, protocol::RpcError> string(const nlohmann::json& params, std::string_view key) {
  if (params.is_object()) {
    // The view points into params and must not outlive them.
    if (auto it = params.find(key); it != params.end() && it->is_string())
      return std::string_view(it->get_ref<const std::string&>());
  }
  return std::unexpected(
      protocol::RpcError::localized("invalid_input", "core.missing.field.key.4f6f132a", {std::string(key)}));
}

}  // namespace tarno::core::service
