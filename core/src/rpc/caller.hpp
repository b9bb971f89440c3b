#pragma once
// Who a non-admin token belongs to, read from the stored grants once for
// both the audit's actor and the dispatcher's grant check.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tarno::core::service
