#pragma once
// The account profile commands ("sync.profile.*") and the stored copy of
// the last profile received, which the desktop shows while the service
// cannot be reached.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/cloud/account_profile.hpp"
#include "tarno/core/service/cloud.hpp"

namespace tarno::core::service {

// The stored copy when it reads and belongs to `account_id`; none
// otherwise, a store failure included. Blocking (reads the store).
std::optional<cloud::profile::CachedProfile> cached_profile(Core& core, const cloud::Uuid& account_id);

// Every "sync.profile." method; runs under the sync command lock. Its
// failures are the profile's own codes with one message.
boost::asio::awaitable<CloudResult> cloud_profile(Core& core, std::string method, json::Value params);

}  // namespace tarno::core::service
