#pragma once
// The logs.* methods and what the agents' log actions use: the access
// checks of a grant on log targets, paths and sessions, and the tracker that
// closes an agent's session once its grant no longer covers it.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarno/json/value.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::logs {
class Session;
struct Source;
}  // namespace tarno::core::logs

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::logs {

using Result = std::expected<json::Value, protocol::RpcError>;

// Every logs.* method; the five catalog edits go on to configure_logs on
// the database pool.
boost::asio::awaitable<Result> logs_command(Core& core, std::string method, json::Value params);
// The five catalog edits. Blocking.
Result configure_logs(Core& core, std::string_view method, const json::Value& params);

// Starts the reader task of a newly created session; it holds the core
// weakly.
void start_reader(Core& core, std::shared_ptr<core::logs::Session> session, core::logs::Source source);

// ---- Agent access ----

// "android.logs" for Android targets, "logs.read" for the others.
std::expected<void, protocol::RpcError> authorize_log_target(Core& core, std::string_view target,
                                                             const std::optional<protocol::Grant>& grant,
                                                             std::string_view token);
// Blocking (reads the hosts).
bool remote_log_path_allowed(Core& core, std::string_view target, std::string_view path, const protocol::Grant& grant);
bool log_source_visible(Core& core, const core::logs::Source& source, const std::optional<protocol::Grant>& grant,
                        std::string_view token);
// not_found for a session the grant did not open (or a closed one),
// source_context_changed when its source moved. Blocking.
std::expected<std::shared_ptr<core::logs::Session>, protocol::RpcError> authorized_log_session(
    Core& core, std::string_view id, const std::optional<protocol::Grant>& grant, std::string_view token);
// Closes the agent's session as soon as its grant stops covering it.
void track_scoped_log(Core& core, std::shared_ptr<core::logs::Session> session);

}  // namespace tarno::core::service::logs
