#pragma once
// session.*: the API through which agents (by their grant's token) and the
// desktop list, open, read, type into, resize, close and hand over SSH
// terminals. Only sessions that carry a shared-control record (PtyAccess,
// installed at registration for SSH terminals) are reachable here.
//
// The rules below are pure functions of a terminal's state, its access
// record and the caller ("admin" or a grant id), so that they can be checked
// on their own; the methods themselves live in service/ssh_sessions/.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/core/terminal/pty_access.hpp"
#include "tarno/json/record.hpp"
#include "tarno/json/value.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/protocol/session_info.hpp"

namespace tarno::core::service::ssh_sessions {

// How many open requests of one caller are remembered at once.
inline constexpr std::uint64_t kOpenRequestLimit = 10'000;
// How long the record of an open request outlives its terminal: a repeated
// id within that time still gets the first outcome, an older id is free.
inline constexpr std::uint64_t kOpenRequestKeptMs = 24ull * 60 * 60 * 1000;

// The actor of an agent: its grant id, named unless the grant shares the
// desktop's terminal identity.
terminal::Actor integration_actor(const protocol::Grant& grant);

// A running desktop terminal that the desktop still controls: every agent
// that may see it may type into it.
bool desktop_shares_input(protocol::SessionState state, const terminal::PtyAccess& record);

// Whether `caller` may see the terminal at all.
bool visible(const protocol::SessionInfo& info, const terminal::PtyAccess& record, std::string_view caller);

// The acting methods that present a generation.
enum class Act : std::uint8_t { input, resize, close };

// The checks input, resize and close share, in their order: the current
// generation (stale_control), the caller as controller, or for input a
// terminal the desktop shares (permission_denied), a live terminal
// (disconnected); close also needs the desktop or the owner.
std::expected<void, protocol::RpcError> check_act(Act act, const json::Value& params, const terminal::PtyAccess& record,
                                                  protocol::SessionState state, std::string_view caller);

// The record after control passed to `controller`: one generation on, and
// `controlling_grant` naming the agent that holds a desktop terminal.
terminal::PtyAccess pass_control(const terminal::PtyAccess& record, const terminal::Actor& controller);

// What the store keeps of one session.open with a request id, under the
// kind "terminal_open:" + the caller's hash and the key of the request id.
// `ended_ms` is set once the terminal has ended (or was found gone), so that
// the record can be dropped a day later.
struct OpenRequest {
  std::string target;
  std::optional<std::string> profile_id;
  bool run_startup = false;
  std::optional<std::string> task_id;
  std::optional<std::string> remote_session_key;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> ended_ms;

  // The same request, whatever became of it.
  bool same_request(const OpenRequest& other) const {
    return target == other.target && profile_id == other.profile_id && run_startup == other.run_startup &&
           task_id == other.task_id && remote_session_key == other.remote_session_key;
  }
  friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
  friend constexpr auto json_record(json::tag<OpenRequest>) {
    using R = OpenRequest;
    return json::record<R>(
        "OpenRequest", json::field("target", &R::target), json::field("profile_id", &R::profile_id),
        json::field("run_startup", &R::run_startup).or_default(false), json::field("task_id", &R::task_id),
        json::field("remote_session_key", &R::remote_session_key), json::field("session_id", &R::session_id),
        json::field("ended_ms", &R::ended_ms).omit_if_none());
  }
};

// The store key of a request id: its lower-case hex SHA-256; invalid_input
// "Invalid session request id." unless it is a text of 1 to 128 bytes; none
// when the member is absent or null.
std::expected<std::optional<std::string>, protocol::RpcError> session_request_key(const json::Value& params);
// The kind of a caller's open requests.
std::string request_kind(std::string_view caller);

}  // namespace tarno::core::service::ssh_sessions
