#pragma once
// What the agent wait reads of an agent's Redis subscription.
#include <boost/asio/awaitable.hpp>

#include "rpc/dispatch.hpp"

namespace tarno::core::service::mcp_redis {

// The state of the subscription of the Redis session `id`, as
// mcp.redis.pubsub.get answers it, through the same checks.
boost::asio::awaitable<dispatch::Result> subscription_snapshot(dispatch::Call call);

}  // namespace tarno::core::service::mcp_redis
