#pragma once
// The cloud account's commands ("sync.oauth.*") and the pending sign-in,
// for the sync family's entry.
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/cloud/oauth.hpp"
#include "tarno/core/service/cloud.hpp"

namespace tarno::core::service::account {

using Pending = std::expected<std::optional<cloud::oauth::Enrollment>, std::string>;

boost::asio::awaitable<Pending> pending_cloud_login(Core& core);
std::string pending_cloud_login_id(const Core& core);
boost::asio::awaitable<std::expected<void, std::string>> clear_pending_cloud_login(Core& core);
boost::asio::awaitable<std::expected<cloud::oauth::Enrollment, cloud::http::Error>> refresh_pending_cloud_login(
    Core& core, cloud::oauth::Enrollment enrollment);

boost::asio::awaitable<CloudResult> cloud_oauth(Core& core, json::Value params, const std::string& method);

// Never fails and never waits for the network.
void report_cloud_device(Core& core, const cloud::oauth::Account& account, const cloud::oauth::Tokens& tokens,
                         bool sync);

}  // namespace tarno::core::service::account
