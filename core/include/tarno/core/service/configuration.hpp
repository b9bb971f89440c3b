#pragma once
// Saved configuration: host and group profiles.
#include <expected>
#include <optional>

#include "tarno/json/value.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::configuration {

// hosts.list: every saved host, by id. An agent sees only the hosts its
// grant allows and none of their saved terminal profiles, so that it never
// learns saved startup commands and directories. Blocking.
std::expected<json::Value, protocol::RpcError> list_hosts(const Core& core, const std::optional<protocol::Grant>& grant);

}  // namespace tarno::core::service::configuration
