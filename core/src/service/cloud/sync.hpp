#pragma once
// The sync engine's side of the core: one exchange with the sync service,
// one attempt around it, the background loop and its schedule, the vault
// unlock paths and the sync commands that run exchanges or touch the vault.
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/cloud/http.hpp"
#include "tarno/core/cloud/replica.hpp"
#include "tarno/core/service/cloud.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/value.hpp"

namespace tarno::core::service::cloud_sync {

using Failure = cloud::http::Error;
using Outcome = std::expected<void, Failure>;

// One exchange; callers hold the command lock.
boost::asio::awaitable<Outcome> exchange_cloud(Core& core);
// One attempt: the exchange, the status word after a failure, the outcome
// handed to the schedule.
boost::asio::awaitable<Outcome> run_cloud(Core& core);
void finish_cloud_attempt(Core& core, bool success);

// 423 signs the device out and stops; any other status passes. Blocking.
Outcome check_sync_permission(Core& core, const cloud::Replica& replica, const cloud::http::Response& response);
boost::asio::awaitable<Outcome> recheck_credential_conflicts(Core& core, cloud::Replica& replica,
                                                             const cloud::Key& key);
// One replica transaction through Core::apply_cloud on the database pool;
// `replica` is what the transaction stored.
boost::asio::awaitable<std::expected<bool, Failure>> apply(Core& core, cloud::Replica& replica, const cloud::Key& key,
                                                           storage::cloud::Step step);

boost::asio::awaitable<Outcome> unlock_and_recheck(Core& core, cloud::Replica replica, cloud::Key key, bool remember);
boost::asio::awaitable<Outcome> unlock_cached_vault(Core& core, cloud::Replica replica, const json::Value& params);

// The commands of this file family: "sync.now", "sync.pause",
// "sync.resume", "sync.preview", "sync.enable", "sync.unlock", "sync.lock",
// "sync.change_password" and "sync.reset".
bool is_sync_command(const std::string& method);
boost::asio::awaitable<CloudResult> sync_command(Core& core, const std::string& method, const json::Value& params);

// Whether an error means that the network is away (connect or time-out).
bool network_failure(const Failure& failure);

}  // namespace tarno::core::service::cloud_sync
