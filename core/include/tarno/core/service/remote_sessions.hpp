#pragma once
// Persistent sessions on a saved SSH host, through short shell commands on
// session channels of the host's connection: running one command
// (read_mux), the tmux and screen listings and their merged inventory, the
// lookup by key and the creation of a new session. remote_sessions.list and
// terminal.open's attach and create use them under the host's gate
// (Core::host_gates, keyed by the host id).
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/remote_sessions/mux.hpp"
#include "tarno/core/ssh_terminal/openers.hpp"

namespace tarno::core::service {
class Core;
class HeldWorkspace;
}  // namespace tarno::core::service

namespace tarno::core::service::remote_sessions {

// The host as its commands reach it: its live connection, and the password
// an overflow connection would authenticate with.
struct MuxHost {
  ssh_terminal::ConnectionPtr connection;
  std::optional<std::string> password;
};

// Runs `command` (a mux_shell text) on a new session channel of the host
// under its operation time-out, then closes the channel (waiting at most
// 250 ms). A non-zero exit status is an answer, not an error; the time-out,
// output over 262,144 bytes and an end without exit status are
// operation_failed.
boost::asio::awaitable<std::expected<ssh_terminal::RemoteCommandOutput, protocol::RpcError>> read_mux(
    Core& core, MuxHost host, std::string command);

boost::asio::awaitable<Listing> list_tmux(Core& core, MuxHost host);
boost::asio::awaitable<Listing> list_screen(Core& core, MuxHost host);
// Both listings, run at once, merged.
boost::asio::awaitable<std::expected<Inventory, protocol::RpcError>> mux_inventory(Core& core, MuxHost host);
// The listed session whose key is `key`; remote_session_missing when there
// is none (a key of neither kind is missing without asking the host).
boost::asio::awaitable<std::expected<RemoteSession, protocol::RpcError>> find_mux(Core& core, MuxHost host,
                                                                                  std::string key);

// What runs after the new session's name is chosen and before the host is
// asked to create it; its error ends the creation.
using CreateHook = std::function<boost::asio::awaitable<std::expected<void, protocol::RpcError>>()>;

// Creates a session named after the first free "tarno-N" with the host's
// create backend and answers it as listed. remote_session_unavailable
// without tmux and screen, remote_session_query_failed when the listing that
// would choose failed, remote_session_create_failed when the host refused
// or the new session is not seen.
boost::asio::awaitable<std::expected<RemoteSession, protocol::RpcError>> create_mux(Core& core, MuxHost host,
                                                                                    CreateHook hook);

// Sets `activity` and `input_ready` of the listed sessions from one more
// command on the host; whatever fails leaves them as they are.
boost::asio::awaitable<void> query_activity(Core& core, MuxHost host, Inventory& inventory);

// After the session `key` of `target` ended: every tab showing it goes back
// to the plain shell it showed before (when that still runs) or to a fresh
// session id titled `host_name`; the workspace is committed, the terminals
// that were attached are stopped and "sessions" moves. Nothing happens when
// no tab showed it. Runs under the held workspace; never waits on the host.
std::expected<void, protocol::RpcError> return_ended_mux_tabs_to_shell(Core& core, HeldWorkspace& workspace,
                                                                       std::string_view target, std::string_view key,
                                                                       std::string_view host_name);
// The live terminals attached to the session `key` of `target` take `name`
// as title; "sessions" moves.
void retitle_attached_terminals(Core& core, std::string_view target, std::string_view key, std::string_view name);

}  // namespace tarno::core::service::remote_sessions
