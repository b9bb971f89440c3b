#pragma once
// The monitor's operations on the core, as the control methods and the
// MCP monitor action call them: monitor.sample, monitor.release,
// monitor.terminate, and the per-host switch "system_monitoring".
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::monitoring {

using Result = std::expected<json::Value, protocol::RpcError>;

boost::asio::awaitable<Result> monitor_sample(Core& core, json::Value params);
boost::asio::awaitable<Result> monitor_release(Core& core, json::Value params);
boost::asio::awaitable<Result> monitor_terminate(Core& core, json::Value params);

// Success for "local" and for a host whose option "system_monitoring" is
// not the JSON value false; monitor_disabled otherwise, or the host
// lookup's error.
boost::asio::awaitable<std::expected<void, protocol::RpcError>> check_monitor_enabled(Core& core, std::string target);

// The localized error of a monitor method: the catalog text of `key`.
protocol::RpcError monitor_action_error(std::string_view code, std::string_view key);

}  // namespace tarno::core::service::monitoring
