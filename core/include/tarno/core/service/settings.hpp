#pragma once
// Checks and completion of the settings object (kind settings, id global).
#include <expected>
#include <optional>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service::settings {

// The check every settings writer runs on the whole object before storing
// it: each known member of the defaults must have its type and lie in its
// range; members the defaults do not know pass. The first failing member in
// byte order of the names decides, with invalid_input and its own message.
std::expected<void, protocol::RpcError> validate_settings(const json::Value& settings);

// The stored settings completed with the defaults: every top-level member of
// the defaults that the stored object lacks is added (a present member keeps
// its value, null included). No record, or a stored null, gives the
// defaults; a stored value that is no object (never written by the checked
// writers) gives the defaults too.
json::Value with_defaults(const std::optional<json::Value>& stored);

}  // namespace tarno::core::service::settings
