#pragma once
// One short shell command on a connected device: Shell v2 without a
// terminal, 12 seconds for everything, at most 2 MiB of output (both
// streams), exit status 0 required. Standard output comes back whole as
// UTF-8 (invalid sequences replaced); standard error is dropped.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarno/protocol/rpc_error.hpp"

namespace keldaron::client::client {
class AdbClient;
}

namespace tarno::core::android {

inline constexpr std::chrono::seconds kCommandTimeout{12};
inline constexpr std::size_t kCommandOutputLimit = 2 * 1024 * 1024;
// Who a device is: its serial, model and Android release, one per line.
inline constexpr std::string_view kIdentityCommand =
    "getprop ro.serialno; getprop ro.product.model; getprop ro.build.version.release";

boost::asio::awaitable<std::expected<std::string, protocol::RpcError>> run(
    std::shared_ptr<const keldaron::client::client::AdbClient> client, std::string command);

}  // namespace tarno::core::android
