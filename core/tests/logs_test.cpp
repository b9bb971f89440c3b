// The log service in process: records, parse rules, the catalog, sessions,
// reads, the preview and the portable-source merge. The cases live in
// logs_test/; this file holds what they share.
#include "logs_test/fixture.hpp"

namespace tarno::core::logs {

std::string key_of(const protocol::RpcError& error) {
  if (!error.data.is_object() || !error.data.contains("i18n")) return {};
  const auto& i18n = error.data["i18n"];
  return i18n.is_object() && i18n.contains("key") ? i18n["key"].get<std::string>() : std::string();
}

}  // namespace tarno::core::logs
