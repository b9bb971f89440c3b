#pragma once
// The core's Android forwards: starting, stopping and reading the state of
// the tunnels of rules of the kinds "adb" and "adb_reverse", and stopping
// every tunnel of one device or of the whole core.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/tunnels/android.hpp"
#include "tarno/json/value.hpp"
#include "tarno/protocol/forward_rule.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::android {

// {"state": "running", "listen_port": the reported port}. Takes the Android
// operation lock itself.
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> start_android_forward(
    Core& core, protocol::ForwardRule rule);
// The caller holds the Android operation lock. result_unknown
// "core.forward.adb_cleanup_pending" when the device has not confirmed the
// release; the tunnel then stays registered.
boost::asio::awaitable<std::expected<void, protocol::RpcError>> stop_android_forward(Core& core, std::string id);
// Stopped when no tunnel is registered; never waits.
tunnels::android::AndroidTunnelState android_forward_state(Core& core, std::string_view id);
// Every Android rule of the target ("adb:<id>"), in id order; the first
// error ends the walk.
boost::asio::awaitable<std::expected<void, protocol::RpcError>> stop_android_device_forwards(Core& core,
                                                                                             std::string target);
// An agent's adb_reverse rule needs "android.reverse" on its device.
std::expected<void, protocol::RpcError> allow_android_reverse(Core& core, const protocol::ForwardRule& rule,
                                                              const std::optional<protocol::Grant>& grant,
                                                              std::string_view token);
// A deleted rule's entry, dropped without a stop.
void discard_android_forward(Core& core, std::string_view id);
// Whether any Android tunnel is registered in a state other than stopped.
bool android_forwards_busy(const Core& core);
// At shut-down: every tunnel taken out and stopped in parallel.
boost::asio::awaitable<void> stop_all_android_forwards(Core& core);

}  // namespace tarno::core::service::android
