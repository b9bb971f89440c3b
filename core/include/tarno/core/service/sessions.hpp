#pragma once
// The core's side of terminal sessions: admission, registration, lookups,
// the access checks that need a session, the sweep of ended sessions and
// their stop at shut-down. The registry itself is terminal::SessionRegistry,
// held by the Core.
//
// The road of a terminal: reserve_session before it starts, then the
// opener creates the Session and its I/O task, then add_session registers
// it. From then on lookups find it until the owner removes it (close) or
// the sweep drops it after its end.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/operation_log/records.hpp"
#include "tarno/json/value.hpp"
#include "tarno/kernel/rw_lock.hpp"
#include "tarno/kernel/semaphore.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::terminal {
class Session;
}

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::sessions {

using SessionPtr = std::shared_ptr<terminal::Session>;

// The admission permits of a session that is about to start, without
// waiting: one of the core's 128 and, for an agent (any caller but
// "admin"), one of its 16. resource_limit "Active execution quota reached"
// when one is not free; nothing is held then.
std::expected<std::vector<kernel::Permit>, protocol::RpcError> reserve_session(Core& core, std::string_view caller);

// What the registration of an SSH terminal records: the header of its
// recording and whether the `recording` setting was on. Read before the
// registration, since it needs the store.
struct RecordingPlan {
  operation_log::Entry entry;
  bool enabled = false;
};

// The plan of `session` when it is an SSH terminal, none for any other
// session. A settings read that fails leaves the recording off. Blocking.
std::optional<RecordingPlan> plan_recording(Core& core, terminal::Session& session, std::string_view caller,
                                            operation_log::OperationTask task, std::optional<std::string> tab_id);

// Registers a started session under `caller` ("admin" or a grant id): binds
// the core's change events and, for the desktop, its notifications; hands
// the session its permits; gives an SSH terminal its shared-control record,
// its screen model and, with a plan, its recording; and inserts it, so that
// a lookup sees it together with its owner. Returns the session's
// SessionInfo as JSON. While the core stops, the session is told to stop
// instead and the call fails with "The service is stopping".
std::expected<json::Value, protocol::RpcError> add_session_with_task(Core& core, SessionPtr session, std::string caller,
                                                                     std::vector<kernel::Permit> permits,
                                                                     std::optional<RecordingPlan> recording);
std::expected<json::Value, protocol::RpcError> add_session(Core& core, SessionPtr session, std::string caller,
                                                           std::vector<kernel::Permit> permits);

// The registered session; otherwise operation_failed "Session not found",
// as the registry's own error reads through `failure`.
std::expected<SessionPtr, protocol::RpcError> session(Core& core, std::string_view id);
// The caller that registered the session, if it is registered.
std::optional<std::string> owner(Core& core, std::string_view id);

// A registered session of kind "terminal" (what the wire gateway types
// into): not_found, or invalid_input "Expected an interactive terminal.".
std::expected<SessionPtr, protocol::RpcError> interactive_terminal(Core& core, std::string_view id);

// The control socket's check before a connection becomes an output stream:
// the admin token, then the session.
std::expected<SessionPtr, protocol::RpcError> authorize_stream(const Core& core, std::string_view token,
                                                               std::string_view session_id);

// Keeps the desktop's database and Redis data methods off a session that an
// agent holds through a handoff: control_required then. Otherwise, for a
// method that names a registered session by `id`, a shared hold of the
// session's handoff that stops a handoff from starting until it is let go;
// none for the other methods. `params` is read before the first wait, so
// a request of megabytes is not copied for it.
boost::asio::awaitable<std::expected<std::optional<kernel::ReadGuard>, protocol::RpcError>> desktop_data_access(
    Core& core, std::string method, const json::Value& params);

// ---- What agents may see of a session ----

// Whether `actor` (a grant id) may see the session: it opened the session,
// or the desktop opened it and `delegate`, the session's handoff slot read
// under its lock, holds `actor`. A session without an owner is nobody's.
bool mcp_session_visible(Core& core, std::string_view session_id, std::string_view actor,
                         const std::optional<std::string>& delegate);

// The session with a shared hold of its handoff slot, for as long as the
// caller works on it, so that no handoff completes meanwhile; every refusal
// is mcp_handoff::unavailable.
struct AgentSession {
  SessionPtr session;
  kernel::ReadGuard hold;
};
boost::asio::awaitable<std::expected<AgentSession, protocol::RpcError>> mcp_session_access(Core& core,
                                                                                           std::string session_id,
                                                                                           std::string actor);

// Ends a session for its owner: removes it from the registry, cancels its
// stop token and offers a close message without waiting (a full channel is
// no error, the token ends it). The session, when it was registered.
SessionPtr close_session(Core& core, std::string_view id);

// The retention sweep of ended sessions (see SessionRegistry); publishes a
// "sessions" change when it removed any. Memory work only; callers run it
// on the async workers.
void maintain_resources(Core& core, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The first phase of the stop at shut-down: every registered session's stop
// token cancelled and a close message offered without waiting. The
// sessions, for the second phase to wait on.
std::vector<SessionPtr> stop_sessions(Core& core);
// Until every one of them has ended; no time limit of its own.
boost::asio::awaitable<void> wait_ended(std::vector<SessionPtr> sessions);

}  // namespace tarno::core::service::sessions

namespace tarno::core::service::mcp_handoff {

// not_found "The session is unavailable for handoff.": one answer for a
// missing session, another caller's, and a desktop session not handed over.
protocol::RpcError unavailable();
// control_required "Return control to the desktop before using this session.".
protocol::RpcError control_required();

}  // namespace tarno::core::service::mcp_handoff
