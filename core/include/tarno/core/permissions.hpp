#pragma once
// What an agent may do under its grant. The checks are pure functions of
// the grant and the request; the core resolves the grant (Core::grant) and
// calls them.
//
// An agent never acts on the local machine through a grant: `local` is no
// host of any grant, and `files.read`/`files.write`, the capabilities of the
// desktop's file methods, are held by no grant.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/json/value.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::permissions {

// Lower-case hex SHA-256 of the token's bytes (64 characters).
std::string hash_token(std::string_view token);
// hash_token of an agent's bearer token, taken from the last one this
// thread hashed when the token is the same: a call checks its token against
// its grant more than once, and the agent's next call brings it again. The
// text stays valid until the thread's next call.
const std::string& agent_token_hash(std::string_view token);

// The grant as the core works with it for an agent request: no shared
// terminal identity, no `local` host, no files.read/files.write, no roots.
protocol::Grant agent_grant(protocol::Grant grant);

bool allows_host(const protocol::Grant& grant, std::string_view target);
bool has_capability(const protocol::Grant& grant, std::string_view capability);

// The token must be the grant's, the target not `local`, and the target and
// capability covered by the grant; else permission_denied.
std::expected<void, protocol::RpcError> authorize(const protocol::Grant& grant, std::string_view token,
                                                  std::string_view target, std::string_view capability);

// Refuses, to every agent whatever its grant, the methods that stay in the
// desktop: the file and transfer families, desktop actions, local shells,
// query exports, executions on the local machine and app installs from a
// local path.
std::expected<void, protocol::RpcError> check_agent_method(std::string_view method, const json::Value& params);

// Whether an absolute path without `..` lies under one of the roots,
// compared component by component (/data covers /data/x, not /database).
bool path_in_roots(std::string_view path, const std::vector<std::string>& roots);

}  // namespace tarno::core::permissions
