/*
 * Validates identities and builds the JSON schema for returning them.
 */
#include "tarno/protocol/identity.hpp"

#include "tarno/platform/random.hpp"
#include "tarno/protocol/host_profile.hpp"

namespace tarno::protocol {

std::expected<void, RpcError> Identity::validate() const {
  // The name limit counts bytes, and an id that is not a UUID gives this same error.
  if (name.size() > kMaxIdentityNameBytes || !platform::parse_uuid(id))
    return std::unexpected(RpcError::localized("invalid_input", "core.identity.fields.exceed.the.limit.18b1e35a"));
  if (text::is_blank(name) || (kind != "key" && kind != "password"))
    return std::unexpected(RpcError::localized("invalid_input", "core.invalid.identity.name.or.type.8f52e45a"));
  return {};
}

json::Value identity_output_schema() {
  json::SchemaGenerator gen;
  json::Value schema = json::json_schema<Identity>(gen);
  // Appended to the generated list, so the output schema also requires a fingerprint.
  schema["required"].push_back("fingerprint");
  return schema;
}

}  // namespace tarno::protocol
