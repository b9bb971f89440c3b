#pragma once
// What the agent wait reads of an agent's SQL query.
#include <boost/asio/awaitable.hpp>

#include "rpc/dispatch.hpp"

namespace tarno::core::service::mcp_database {

// The summary of the query `id` in the session `session_id`, through the
// checks of mcp.database.query.status.
boost::asio::awaitable<dispatch::Result> query_snapshot(dispatch::Call call);

}  // namespace tarno::core::service::mcp_database
