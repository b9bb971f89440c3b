#pragma once
// The desktop's SSH terminals in the core: opening one on a saved host or a
// quick-connect destination (the connection, the saved session's start-up,
// the session channel with its overflow connection), the reads that go over
// a terminal's connection (command history, the Windows shell question of
// terminal.cd), connection.open, and the operation-log header of an SSH
// session.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/operation_log/records.hpp"
#include "tarno/core/terminal/control.hpp"
#include "tarno/core/ssh_terminal/openers.hpp"
#include "tarno/json/value.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/protocol/session_info.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::ssh_terminal {

using service::Core;

// The saved session `profile_id` of the saved host `host_id`: not_found
// "This saved SSH session is no longer available." when the host has none
// of that id. Blocking: reads the store.
std::expected<protocol::SshTerminalProfile, protocol::RpcError> terminal_profile(Core& core, std::string_view host_id,
                                                                                 std::string_view profile_id);

struct OpenSsh {
  std::string host_id;
  // The quick-connect destination that is not saved yet; connected as a
  // draft, without entering the pool.
  std::optional<protocol::HostProfile> unsaved;
  std::optional<std::string> password;
  std::optional<protocol::SshTerminalProfile> profile;
};

// A desktop terminal on the host, and the gate its start-up command waits
// for. The connection's failure is returned as it is; for a quick-connect
// destination an authentication prompt (authentication_required or
// authentication_challenge) also carries "quick_ssh": true in its data.
boost::asio::awaitable<std::expected<ssh_terminal::DesktopTerminal, protocol::RpcError>> open_terminal(Core& core,
                                                                                                       OpenSsh request);

// A terminal attached to a persistent session of the saved host `host_id`:
// the listed session whose key is `key`, or, without a key, a new one that
// is created first. The caller holds the host's gate (Core::host_gates).
// remote_session_missing for a key the host no longer lists; the errors of
// the connection, the listing, the creation and the attach otherwise.
boost::asio::awaitable<std::expected<std::shared_ptr<terminal::Session>, protocol::RpcError>> open_remote_session(
    Core& core, std::string host_id, std::optional<std::string> password, std::optional<std::string> key);

// The connection of a draft host along its route (not pooled).
boost::asio::awaitable<std::expected<ssh_terminal::ConnectionPtr, protocol::RpcError>> connect_draft(
    Core& core, protocol::HostProfile host, std::optional<std::string> password);

// terminal.command_history of an SSH terminal: the history file the shell
// reported, read over the terminal's connection when the host (still)
// enables shell integration; an empty list otherwise.
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> command_history(
    Core& core, std::shared_ptr<terminal::Session> session, std::string path, bool zsh);

// The kind of shell terminal.cd types for: for a path that could be a
// Windows one, the connection's answer; POSIX otherwise.
boost::asio::awaitable<std::uint8_t> directory_shell(std::shared_ptr<terminal::Session> session, std::string path);

// connection.open: the host's connection, connected (and authenticated)
// when there is none; {"target", "state": "connected"}.
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> connection_open(
    Core& core, std::string target, std::optional<std::string> password);

// ---- The operation-log header of a session ----

// Who `caller` ("admin" or a grant id) is on a terminal: the desktop, or
// the grant's id, named unless the grant shares the terminal identity; a
// grant that cannot be read leaves its id alone. Blocking: reads the store.
terminal::Actor operation_actor(Core& core, std::string_view caller);

// The header an operation-log recording of `session` starts with. The
// caller is "admin" for the desktop, else a grant id: the grant's name is
// the actor's unless the grant shares the terminal identity; a grant that
// cannot be read leaves its id alone. Never fails. Blocking: reads the
// store for a grant.
operation_log::Entry ssh_operation_entry(Core& core, terminal::Session& session, const protocol::SessionInfo& info,
                                         std::string_view caller, operation_log::OperationTask task,
                                         std::optional<std::string> tab_id);

}  // namespace tarno::core::ssh_terminal
