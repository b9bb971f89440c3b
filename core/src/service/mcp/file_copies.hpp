#pragma once
// mcp.file_copies.*: the agent subset of the managed editing copies. The
// service applies every grant rule; this handler admits the ten agent
// names and hides the copy's internal record behind its summary.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/service/file_copies.hpp"

namespace tarno::core::service::mcp_file_copies {

// The service entry the handler calls; a test may stand in for it.
using CopyAccess = boost::asio::awaitable<file_copies::Answer> (*)(Core&, std::string, json::Value,
                                                                   std::optional<file_copies::AgentCaller>);

// Whether `name` (without "mcp.") is one of the ten agent actions.
bool agent_action(std::string_view name);
// The service's answer as an agent gets it: null is {"state":"running"},
// a full copy record its six-member summary, anything else unchanged.
dispatch::Result reshape(json::Value answer);

boost::asio::awaitable<dispatch::Result> mcp_managed_copy(Core& core, std::string name, json::Value params,
                                                          protocol::Grant grant, std::string token,
                                                          CopyAccess access = &file_copies::managed_copy_access);

}  // namespace tarno::core::service::mcp_file_copies
