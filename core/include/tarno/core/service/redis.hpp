#pragma once
// The core's Redis client: saved Redis profiles with their keychain
// credentials and the journalled clean-up of those credentials, the route
// preparation every connection goes through, and open Redis sessions.
//
// Lock order: Core::redis_profiles_lock, then the session table's mutex.
// The profile methods, route preparation and clean-ups hold the profile lock
// from start to end, so a connection never sees a profile whose new secrets
// are not stored yet; they run on the blocking pools.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/redis/feed.hpp"
#include "tarno/core/redis/profiles.hpp"
#include "tarno/core/redis/route.hpp"
#include "tarno/core/redis/scan.hpp"
#include "tarno/json/value.hpp"
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/mutex.hpp"
#include "tarno/kernel/semaphore.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/redis.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::terminal {
class Session;
}
namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::redis {

using core::redis::Credentials;
using core::redis::Route;
using protocol::RpcError;
using protocol::redis::RedisProfile;
using Answer = std::expected<json::Value, RpcError>;

// The key browser's state: the scan held between pages and the connection
// pages run on (the idle command wire, borrowed).
struct BrowseState {
  std::optional<core::redis::commands::Scan> scan;
  std::optional<core::redis::Connection> connection;
};

// One open Redis session, under its terminal session's id.
//
// Lock order: browse_lock before command_lock, prefetch_lock before
// command_lock; subscription_lock alone; prefetch_lock and the console
// permits are only tried, never waited for.
struct RedisSession {
  // Where the subscription task is tracked.
  std::weak_ptr<Core> core;
  std::shared_ptr<const Route> route;
  // Held by whoever sends a command on the session, for the whole exchange.
  kernel::Mutex command_lock;
  core::redis::Connection command{0};
  bool writing = false;  // under command_lock
  kernel::CancellationToken cancel;
  bool pinned = false;
  json::Value version;

  kernel::Mutex browse_lock;
  BrowseState browse;  // under browse_lock
  kernel::Mutex prefetch_lock;
  std::optional<core::redis::Connection> prefetch;  // under prefetch_lock
  // The token of the key page that runs, if any.
  std::mutex scan_cancel_mutex;
  std::optional<kernel::CancellationToken> scan_cancel;

  kernel::Mutex subscription_lock;
  // The one live subscription, if any; under subscription_lock.
  std::unique_ptr<core::redis::commands::Subscription> subscription;
  // Console commands and follow reads running at once.
  kernel::Semaphore console_permits{2};
};

// Runs one session method (everything under redis.* but the methods that
// need no session); a session stopped meanwhile answers redis_disconnected,
// or result_unknown once a write was sent.
boost::asio::awaitable<Answer> call(std::shared_ptr<RedisSession> session, std::string method, json::Value params);
// Cancels the key page that runs; never waits.
void cancel_scan(RedisSession& session);
// The command connection's database when the session is pinned to it
// (waiting for a command that runs), else none at once.
boost::asio::awaitable<std::optional<std::uint32_t>> pinned_database(RedisSession& session);

class Sessions {
 public:
  void insert(const std::string& id, std::shared_ptr<RedisSession> session);
  std::shared_ptr<RedisSession> find(std::string_view id) const;
  std::shared_ptr<RedisSession> remove(std::string_view id);
  // The ids of the sessions opened from the profile.
  std::vector<std::string> of_profile(std::string_view profile_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RedisSession>, std::less<>> sessions_;
};

// The core's table (Core::redis), made with the core.
Sessions& sessions(Core& core);

// ---- Profiles and credentials (blocking) ----

// The saved profile; redis_profile_missing when there is none.
std::expected<RedisProfile, RpcError> redis_profile(Core& core, std::string_view id);
// The profile's secrets: empty without credential_id or without a stored
// item; redis_credentials for a bad account or an unreadable item.
std::expected<Credentials, RpcError> redis_credentials(Core& core, const RedisProfile& profile);

struct Configuration {
  RedisProfile profile;
  Credentials credentials;
  bool changed = false;
};
// The profile of params["profile"] trimmed and validated, with the secrets
// it will have: the stored ones of the saved profile, replaced by non-empty
// "password" / "client_key_pem" parameters.
std::expected<Configuration, RpcError> redis_configuration(Core& core, const json::Value& params);

// An agent calling a Redis operation: its grant and the token it presented,
// which every permission check compares with the grant.
struct Agent {
  protocol::Grant grant;
  std::string token;
};

// redis.read on "redis:{id}" and the profile's SSH route inside the grant.
std::expected<void, RpcError> allow_redis_profile(const RedisProfile& profile, const protocol::Grant& grant,
                                                  std::string_view token);

// redis.profile.list, .save and .delete for the desktop, under the profile
// lock. With an agent: redis.profile.get, .save and .delete under
// profiles.manage on the profile's target, profiles shown without their
// credential, edits and deletes against the revision the agent read, new
// profiles enrolled into the grant.
Answer redis_profile_command(Core& core, std::string_view method, const json::Value& params,
                             const Agent* agent = nullptr);

// Enters the account in the clean-up journal.
std::expected<void, RpcError> mark_redis_cleanup(Core& core, const std::string& account);
// Deletes the keychain items (and synced copies) of journalled accounts no
// saved profile names; per-account failures stay journalled.
std::expected<void, RpcError> clean_redis_secrets(Core& core);

// The profile, its secrets and its TLS configuration for a connection:
// a saved profile by "profile_id", or with `inline_allowed` an unsaved
// params["profile"]. Under the profile lock.
struct Prepared {
  RedisProfile profile;
  Credentials credentials;
  core::redis::TlsConfig tls;
};
std::expected<Prepared, RpcError> prepare_route(Core& core, const json::Value& params, bool inline_allowed);

// ---- Sessions ----

// The whole route, with the SSH connection when the profile names a host.
// For an agent the saved profile passes allow_redis_profile before any
// connection is made.
boost::asio::awaitable<std::expected<std::shared_ptr<const Route>, RpcError>> redis_route(
    Core& core, json::Value params, bool unsaved, std::optional<Agent> agent = std::nullopt);
// An agent's session belongs to its grant, opens into no window and is
// always pinned to the database it opened on.
boost::asio::awaitable<Answer> open_redis(std::shared_ptr<Core> core, json::Value params,
                                          std::optional<Agent> agent = std::nullopt);
// Ends the Redis session: out of the table, cancelled, its terminal session
// finished. Nothing when it was not open.
void stop_redis(Core& core, std::string_view id, const std::shared_ptr<terminal::Session>& session);

}  // namespace tarno::core::service::redis
