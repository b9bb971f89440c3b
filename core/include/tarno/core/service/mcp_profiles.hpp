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
#include "tarno/protocol/proxy.hpp"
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
