#include "tarno/core/service/helpers.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace tarno::core::service {

std::shared_ptr<kernel::Mutex> keyed_gate(GateMap& map, std::string_view key) {
  std::lock_guard lock(map.mutex);
  std::erase_if(map.gates, [](const auto& entry) { return entry.second.expired(); });
  std::string owned(key);
  if (auto it = map.gates.find(owned); it != map.gates.end()) {
    if (auto gate = it->second.lock()) return gate;
  }
  auto gate = std::make_shared<kernel::Mutex>();
  map.gates[std::move(owned)] = gate;
  return gate;
}

std::expected<std::string_view, protocol::RpcError> string(const nlohmann::json& params, std::string_view key) {
  if (params.is_object()) {
    if (auto it = params.find(key); it != params.end() && it->is_string())
      return std::string_view(it->get_ref<const std::string&>());
  }
  return std::unexpected(
      protocol::RpcError::localized("invalid_input", "core.missing.field.key.4f6f132a", {std::string(key)}));
}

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

}  // namespace tarno::core::service

namespace tarno::core {

std::filesystem::path expand_path(std::string_view text) {
  const char* home_env = std::getenv("HOME");
  std::filesystem::path home = home_env ? home_env : "";
  if (text == "~") return home;
  if (text.starts_with("~/")) return home / std::filesystem::path(text.substr(2));
  return std::filesystem::path(text);
}

}  // namespace tarno::core
