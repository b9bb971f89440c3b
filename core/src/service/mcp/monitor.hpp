#pragma once
// mcp.monitor.*: agents as viewers of the system monitor. The pieces of the
// answer an agent gets, apart from the handler so that they can be tested
// on a sample of any shape.
#include <expected>
#include <string>
#include <string_view>

#include "rpc/dispatch.hpp"

namespace tarno::core::service::mcp_monitor {

inline constexpr std::size_t kListEntries = 8;
inline constexpr std::size_t kPageProcesses = 10;

// "mcp-" and the SHA-256 of the compact ["grant id","target"]: one viewer
// per grant and target, the same after a restart.
std::string viewer_id(std::string_view grant_id, std::string_view target);

// The monitor's answer without the process list, its lists cut to 8.
json::Value trimmed_sample(json::Value answer);
// One page of the answer's process list for the params `offset`,
// `snapshot_id` and `sequence`; revision_conflict when the sample is not
// the one the agent paged before.
dispatch::Result process_page(const json::Value& answer, const json::Value& params);

boost::asio::awaitable<dispatch::Result> mcp_monitor(dispatch::Call call);

}  // namespace tarno::core::service::mcp_monitor
