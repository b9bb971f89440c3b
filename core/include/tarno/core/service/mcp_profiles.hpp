#pragma once
// Agents' management of saved SSH hosts and their saved SSH sessions
// (mcp.host_*, mcp.group_create, mcp.ssh.profile.*).
//
// Every method needs a grant holding `profiles.manage`; reading or changing
// a saved session also needs `exec`, since a session holds a startup
// command. A change names the revision the agent last read
// (`expected_revision`, the SHA-256 of the host's compact JSON) and is
// refused with revision_conflict when the host moved on since: first
// against the host as loaded, then once more inside the store's write, so
// that writers that do not take the configuration lock are caught as well.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/json/value.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/database.hpp"
#include "tarno/protocol/proxy.hpp"
#include "tarno/protocol/redis.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::mcp_profiles {

// The revision of a host: lower-case hex SHA-256 of its compact JSON.
std::string profile_revision(const protocol::HostProfile& host);
// The revision of a proxy profile, the same digest of its compact JSON.
std::string profile_revision(const protocol::proxy::ProxyProfile& proxy);
// The agent's `expected_revision` (a required string) against the stored
// proxy profile: revision_conflict when it moved on.
std::expected<void, protocol::RpcError> check_revision(const json::Value& params,
                                                       const protocol::proxy::ProxyProfile& stored);

std::string profile_revision(const protocol::redis::RedisProfile& profile);
std::string profile_revision(const protocol::database::DatabaseProfile& profile);
std::expected<void, protocol::RpcError> check_revision(const json::Value& params,
                                                       const protocol::redis::RedisProfile& stored);
std::expected<void, protocol::RpcError> check_revision(const json::Value& params,
                                                       const protocol::database::DatabaseProfile& stored);

// What an agent is shown of a profile: its JSON without `credential_id`,
// with `has_credentials` (whether one was set) and `revision`, the typed
// record's, which check_revision accepts.
std::expected<json::Value, protocol::RpcError> public_profile(const protocol::proxy::ProxyProfile& profile);
std::expected<json::Value, protocol::RpcError> public_profile(const protocol::redis::RedisProfile& profile);
std::expected<json::Value, protocol::RpcError> public_profile(const protocol::database::DatabaseProfile& profile);
// A proxy given as a JSON value, read as the proxy record first so that its
// revision is the record's; operation_failed "Invalid profile" when it is
// no proxy record.
std::expected<json::Value, protocol::RpcError> public_profile(const json::Value& proxy);

// A connection profile's SSH route (`ssh_host_id`) against the grant:
// none is allowed, "local" never, a full-access grant any other, else only
// a listed host; permission_denied "The connection's SSH route is outside
// this grant.".
std::expected<void, protocol::RpcError> allow_profile_route(const std::optional<std::string>& route,
                                                            const protocol::Grant& grant);

// {id, name, address, port, username, group, auth, revision}.
json::Value summary(const protocol::HostProfile& host);

// Applies an agent's edit of `host` from `params` (address, username,
// port, jumps, proxy_id/clear_proxy, auth/identity_id/clear_identity and
// the options timeout, keepalive, keepalive_max, shell_integration,
// system_monitoring), checking each change against the grant and refusing
// to send a saved credential to a new destination. On an error the caller
// drops the copy. Blocking: reads jump hosts, proxies and identities.
std::expected<void, protocol::RpcError> edit_mcp_host(const Core& core, protocol::HostProfile& host,
                                                      const json::Value& params, const protocol::Grant& grant);

}  // namespace tarno::core::service::mcp_profiles
