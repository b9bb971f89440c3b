#pragma once
// The sync commands that settle conflicts and switch categories, for the
// sync family's command table.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/service/cloud.hpp"

namespace tarno::core::service::commands {

// "sync.resolve", "sync.resolve_batch", "sync.known_hosts.resolve",
// "sync.category.configure", "sync.extended.configure" and
// "sync.known_hosts.configure"; none for any other name.
boost::asio::awaitable<std::optional<CloudResult>> settle_cloud(Core& core, const std::string& method,
                                                                const json::Value& params);

boost::asio::awaitable<CloudResult> resolve(Core& core, const std::string& method, const json::Value& params);
boost::asio::awaitable<CloudResult> configure_category(Core& core, const std::string& method,
                                                       const json::Value& params);

}  // namespace tarno::core::service::commands
