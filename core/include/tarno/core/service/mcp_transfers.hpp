#pragma once
// Agents' transfers, transfer batches and ZMODEM actions (mcp.transfer.*,
// mcp.transfer.batch.*, mcp.zmodem.*).
//
// The core's agent method gate refuses all three families to every grant,
// and no grant holds files.read or files.write, so through Core::call an
// agent only ever gets a refusal; the agent wait and the inventory call
// the batch handler and its listing directly and get a refusal and an
// empty list. The handlers below are what runs once a call gets past
// those checks: the wait, the inventory and in-process tests enter them
// here, and tests admit the file endpoints with
// admit_file_endpoints_for_testing.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/service/transfers.hpp"
#include "tarno/json/value.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::mcp_transfers {

using Answer = std::expected<json::Value, protocol::RpcError>;

// For a test in process: the grant whose roots confine an agent's paths,
// given the agent's grant, capabilities not counted; none refuses the
// endpoints as the core does. An empty function restores the core's rule.
using Admission = std::function<std::optional<protocol::Grant>(const protocol::Grant&)>;
void admit_file_endpoints_for_testing(Admission admission);

// The scope an agent's transfer runs under, and whether the grant may use
// file endpoints at all (files.read and files.write).
transfers::AgentScope agent_scope(const protocol::Grant& grant, std::string_view token);
bool file_access(const protocol::Grant& grant);

// mcp.transfer.start, .get, .detail, .cancel, .resolve (whole method name).
boost::asio::awaitable<Answer> mcp_transfer(Core& core, std::string method, json::Value params, protocol::Grant grant,
                                            std::string token);

// The store kinds of a grant: its transfer receipts, its batches and its
// batch release markers.
std::string batch_kind(std::string_view grant_id);
std::string marker_kind(std::string_view grant_id);

// mcp.transfer.batch.<action>: start, get, items, cancel, retry, release.
boost::asio::awaitable<Answer> mcp_transfer_batch(Core& core, std::string action, json::Value params,
                                                  protocol::Grant grant, std::string token);
// Starts the submission of a stored batch in the background.
void submit_batch(Core& core, std::string kind, std::string batch_id, std::string token);
// The status objects of the grant's batches, for the inventory. Blocking.
Answer mcp_batch_inventory(Core& core, const protocol::Grant& grant, std::string_view token);

// mcp.zmodem.<action>: list, get, cancel, upload.
boost::asio::awaitable<Answer> mcp_zmodem(Core& core, std::string action, json::Value params,
                                          const protocol::Grant& grant);

}  // namespace tarno::core::service::mcp_transfers
