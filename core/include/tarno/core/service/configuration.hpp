#pragma once
// Saved configuration: host and group profiles.
//
// The desktop's host and group methods (hosts.*, groups.*). hosts.save
// runs under the core's configuration lock and hosts.delete under its Redis
// profile lock (a Redis profile may tunnel through a host); the group
// methods take neither, each store change being one transaction of its own.
// Nothing is stored when a method fails.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/core/storage/groups.hpp"
#include "tarno/json/value.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::configuration {

using Result = std::expected<json::Value, protocol::RpcError>;

// hosts.list: every saved host, by id. An agent sees only the hosts its
// grant allows and none of their saved terminal profiles, so that it never
// learns saved startup commands and directories. Blocking.
Result list_hosts(const Core& core, const std::optional<protocol::Grant>& grant);

// groups.create: a new empty group `name` in the tree of `scope`. Blocking.
Result create_group(Core& core, const json::Value& params);

// The member `scope`: missing gives the terminal tree, "terminal" and
// "database" their trees; anything else (null included) is invalid_input.
std::expected<storage::groups::Scope, protocol::RpcError> group_scope(const json::Value& params);

// The name trimmed of white space, when that is 1 to 256 bytes and the text
// has no control character anywhere; otherwise invalid_input.
std::expected<std::string, protocol::RpcError> group_name(std::string_view text);

}  // namespace tarno::core::service::configuration
