#pragma once
// What the files of the SQL client's service share.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/database/session.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/json/value.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::database {

using core::database::DatabaseProfile;

// The stored profile; database_profile_missing when there is none. Blocking.
std::expected<DatabaseProfile, protocol::RpcError> stored_profile(Core& core, std::string_view id);
// The `profile` parameter read, validated, its SSH host checked, and its
// credential taken from the stored profile of its id (none for a new one).
std::expected<DatabaseProfile, protocol::RpcError> profile_draft(Core& core, const json::Value& params);
// The `password` parameter when it is a string; database_credential when it
// is too long or holds a NUL byte.
std::expected<std::optional<std::string>, protocol::RpcError> request_password(const json::Value& params);
// Deletes the queued keychain accounts that no stored profile names.
std::expected<void, protocol::RpcError> clean_secrets(Core& core);
// The profile and saved-query methods; the caller holds nothing. Blocking.
std::expected<json::Value, protocol::RpcError> configuration(Core& core, std::string_view method,
                                                             const json::Value& params);

// An agent calling a database operation: its grant and the token it
// presented, which every permission check compares with the grant.
struct Agent {
  const protocol::Grant& grant;
  std::string_view token;
};
// The same methods for an agent (also database.profile.get and
// database.saved.get): the profile's target "database:{id}" and the
// capability checked, new profiles enrolled into the grant, profiles shown
// without their credential, edits and deletes against the revision the
// agent read, saved queries paged ten at a time. Blocking.
std::expected<json::Value, protocol::RpcError> agent_configuration(Core& core, std::string_view method,
                                                                   const json::Value& params, const Agent& agent);

// Where an agent's profile may lead: its SSH route inside the grant, and no
// local SQLite file.
std::expected<void, protocol::RpcError> check_database_location(const DatabaseProfile& profile,
                                                                const protocol::Grant& grant);
// `capability` (database.read unless named) on "database:{id}" and the
// location rule.
std::expected<void, protocol::RpcError> allow_database_profile(const DatabaseProfile& profile,
                                                               const protocol::Grant& grant, std::string_view token,
                                                               std::string_view capability = "database.read");

// database.open for any caller: an agent's profile passes
// allow_database_profile first, and its session opens into no window.
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> open_database(dispatch::Call call);
// Builds the route of the saved profile `profile_id` and probes it; no
// session is kept.
boost::asio::awaitable<std::expected<void, protocol::RpcError>> probe_profile(std::shared_ptr<Core> core,
                                                                              json::Value params);
// Ends the live database session `id` at most once.
void stop_database(Core& core, const std::string& id, const sessions::SessionPtr& session);

// The open session the `id` parameter names; database_disconnected when
// there is none.
std::expected<std::shared_ptr<core::database::DatabaseSession>, protocol::RpcError> db_session(
    Core& core, const json::Value& params);

// Runs `work` while the desktop's data access is held.
// An agent's call comes through mcp.database, which holds the session's
// handoff slot itself and has checked it.
template <class F>
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> with_access(const dispatch::Call& call, F work) {
  if (!call.admin()) co_return co_await work();
  auto checking = sessions::desktop_data_access(*call.core, call.method, call.params);
  auto access = co_await std::move(checking);
  if (!access) co_return std::unexpected(std::move(access.error()));
  co_return co_await work();
}

}  // namespace tarno::core::service::database
