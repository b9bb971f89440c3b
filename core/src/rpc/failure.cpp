#include "tarno/core/rpc/failure.hpp"

#include <nlohmann/json.hpp>

#include "tarno/core/rpc/params.hpp"

namespace tarno::core::service {

namespace {
std::string_view code_for(std::string_view text) {
  constexpr std::string_view prefix = "file_conflict:";
  return text.size() > 13 && text.starts_with(prefix) ? "file_conflict" : "operation_failed";
}
}  // namespace

protocol::RpcError failure(const protocol::Error& error) {
  if (const auto* rpc = error.rpc_error()) return *rpc;
  if (const auto* message = error.localized())
    return protocol::RpcError::localized(code_for(message->display()), *message);
  return protocol::RpcError(code_for(error.message()), error.message());
}

std::expected<std::string_view, protocol::RpcError> string(const nlohmann::json& params, std::string_view key) {
  if (params.is_object()) {
    if (auto it = params.find(key); it != params.end() && it->is_string())
      return std::string_view(it->get_ref<const std::string&>());
  }
  return std::unexpected(
      protocol::RpcError::localized("invalid_input", "core.missing.field.key.4f6f132a", {std::string(key)}));
}

}  // namespace tarno::core::service
