#pragma once
// Who a non-admin token belongs to, read from the stored grants once for
// both the audit's actor and the dispatcher's grant check.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/json/value.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {

class Core;

struct AgentCaller {
  // The id of the stored grant whose token hash matches, or "unregistered"
  // when none does or the grants cannot be read.
  std::string actor;
  // What Core::grant answers for the token.
  std::expected<std::optional<protocol::Grant>, protocol::RpcError> grant;
};

// Blocking: reads the settings and the grants.
AgentCaller resolve_agent(const Core& core, std::string_view token);
// The same from what the core holds of both, or nothing when that is out of
// date. Never blocks.
std::optional<AgentCaller> resolve_cached_agent(const Core& core, std::string_view token);

// Whether these settings turn the MCP endpoint on.
bool mcp_enabled_in(const json::Value& settings);

}  // namespace tarno::core::service
