#pragma once
// mcp.android.*: the agents' Android actions. What other agent families and
// the tests read of it: the device check of android.device.get, the compact
// revision-checked pages, and the devices the inventory lists.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/mcp_inventory/records.hpp"
#include "tarno/protocol/grant.hpp"

namespace tarno::core::service::mcp_android {

// "adb:" and the device id.
std::string device_target(std::string_view id);

// android.device.get: the grant lists the device and holds any one of the
// capabilities that act on a device (files.read and files.write included,
// which agent grants never hold).
bool device_readable(const protocol::Grant& grant, std::string_view target);

// The revision of a listing: the SHA-256 of `text`, in lower-case hex.
std::string listing_revision(std::string_view text);

// One page of `listing` (an array) for the params' offset, limit and
// revision: at most 20 entries and 8,192 bytes of compact JSON beyond the
// first. {items, total, next_offset, revision}; cursor_expired when the
// revision sent is not `revision`, or none is sent past the first entry.
std::expected<json::Value, protocol::RpcError> page(const json::Value& listing, const json::Value& params,
                                                    const std::string& revision, std::uint64_t default_limit);

// The inventory's android_device items of the call's grant: the saved
// devices it lists, with the actions its capabilities allow.
boost::asio::awaitable<std::expected<std::vector<core::mcp_inventory::Item>, protocol::RpcError>> device_items(
    const dispatch::Call& call);

// apps and app.*: the actions on the apps of a device of the grant.
bool app_action(std::string_view action);
// One of them, once the device target is known: its capability on the
// target, then the listing page, the artifact's inspection or install, or
// the device service's operation.
boost::asio::awaitable<dispatch::Result> apps_call(const dispatch::Call& call, std::string action, std::string id,
                                                   std::string target);
// install.get and install.cancel: a job of the grant, by its id.
dispatch::Result install_call(const dispatch::Call& call, std::string_view action);
// The inventory's android_install items: the grant's install jobs.
std::vector<core::mcp_inventory::Item> install_items(const dispatch::Call& call);

boost::asio::awaitable<dispatch::Result> mcp_android(dispatch::Call call);

}  // namespace tarno::core::service::mcp_android
