#pragma once
// SSH terminals and one-shot commands on the session channels of a live
// connection.
//
// Every operation here that talks to the server runs under the connection's
// operation limit (SshConnection::operation: the host's `timeout`, at most
// 15 s), so that a server that stops answering ends the operation with the
// operation time-out error instead of holding the caller.
//
// A terminal is a session channel turned into a Session by serve_channel:
// one serving task owns the channel for the session's whole life, carries
// the session's control messages to the server in order and pushes what
// the server sends into the session. The openers prepare the channel first:
//   open_session_on       a plain shell with a pseudo-terminal, or a command
//                         without one (executions);
//   open_desktop_terminal the terminal of a saved host, with its shell
//                         integration and its saved session's directory and
//                         start-up command, sent once the caller fires the
//                         start gate (after it registered the session);
//   open_mux_terminal     a terminal attached to a tmux or screen session.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarno/core/ssh/channel.hpp"
#include "tarno/kernel/channel.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/protocol/ssh_terminal_profile.hpp"

namespace tarno::core::terminal {
class Session;
}

namespace tarno::core::ssh {
class SshConnection;
}

namespace tarno::core::ssh_terminal {

// The transport's names these openers work with.
using ssh::SessionChannel;
using ssh::SshConnection;
using ssh::SshError;
using ConnectionPtr = std::shared_ptr<SshConnection>;
using SessionPtr = std::shared_ptr<terminal::Session>;

// ---- Channels and one-shot commands ----

inline constexpr std::size_t kRemoteCommandLimit = 262'144;
inline constexpr std::size_t kHistoryLimit = 262'145;
inline constexpr std::size_t kWindowsShellLimit = 4'096;
inline constexpr std::chrono::seconds kHistoryTimeout{15};
inline constexpr std::chrono::seconds kWindowsShellTimeout{2};
inline constexpr std::chrono::seconds kProbeTimeout{2};
inline constexpr std::chrono::milliseconds kShellReadClose{250};

// A new session channel on `connection` itself (no overflow), under the
// operation limit; the SSH library's error unchanged otherwise, so that a
// refusal can be told apart (session_channel_refused).
boost::asio::awaitable<std::expected<SessionChannel, SshError>> session_channel(ConnectionPtr connection);

// Sends the channel close within `limit`; whether it went out. The channel
// is spent either way (a channel whose close failed is closed again when
// it is dropped).
boost::asio::awaitable<bool> close_channel(SessionChannel& channel, std::chrono::steady_clock::duration limit);

struct RemoteCommandOutput {
  std::string standard_output;  // invalid UTF-8 replaced by U+FFFD
  std::string standard_error;
  std::uint32_t exit_status = 0;
};

// Runs `command` on the freshly opened `channel` with no input and collects
// its output and exit status, all within the operation limit. More than
// 262,144 bytes of output together fail; so does a command that ends
// without an exit status (a refused exec among them). The channel stays
// the caller's, to close.
boost::asio::awaitable<std::expected<RemoteCommandOutput, protocol::RpcError>> remote_command_output(
    ConnectionPtr connection, SessionChannel& channel, std::string command);

// The standard output of `command` on a new session channel: empty when the
// command exits non-zero or the server refuses it; "Shell response exceeded
// its limit" past `limit` bytes. The whole read is bounded by `timeout`
// ("deadline has elapsed") and, inside it, by the operation limit.
boost::asio::awaitable<std::expected<std::string, protocol::RpcError>> read_shell_data(
    ConnectionPtr connection, std::string command, std::size_t limit, std::chrono::steady_clock::duration timeout);

// The command that prints at most the last 262,145 bytes of a readable
// regular file at `path` (one byte more than a history parse takes, so
// that it sees that the first line was cut) and nothing otherwise.
std::string history_command(std::string_view path);
boost::asio::awaitable<std::expected<std::string, protocol::RpcError>> read_shell_history(ConnectionPtr connection,
                                                                                          std::string path);

// What echoing $PSVersionTable.PSEdition printed tells of the shell: true
// for PowerShell, false for the Windows command prompt, none for anything
// else (a POSIX shell prints nothing for the unset variable).
std::optional<bool> windows_shell_answer(std::string_view output);
boost::asio::awaitable<std::optional<bool>> windows_terminal_shell(ConnectionPtr connection);

// Whether the account's login shell is bash or zsh, asked once per
// connection (the probe of shell integration); concurrent first callers
// wait for the one probe.
boost::asio::awaitable<bool> supports_shell_integration(ConnectionPtr connection);

// ---- Terminals ----

inline constexpr std::string_view kTerminalType = "xterm-256color";
inline constexpr int kTerminalCols = 100;
inline constexpr int kTerminalRows = 30;
inline constexpr std::chrono::seconds kWriteLimit{15};
inline constexpr std::chrono::milliseconds kStopClose{500};
inline constexpr std::size_t kMuxEarlyLimit = 32'768;
// Shown when the server refuses a start-up command; a plain shell follows.
inline constexpr std::string_view kStartupRejected =
    "Tarno: SSH server rejected the startup request. Opening a shell.\r\n";

// The start gate of a terminal with a start-up command: the caller fires it
// (sends) once it has registered the session, or drops it when the opening
// fails; a dropped gate ends the terminal without an exit status.
using StartGate = kernel::Sender<std::monostate>;

struct Startup {
  kernel::Receiver<std::monostate> gate;
  std::string command;
};

// The session for `channel`, whose serving task is already running: target
// the host's id, title the profile's name or the host's, kind "execution"
// or "terminal". The session holds `connection`. With `startup`, nothing
// is sent before the gate fires; then the start-up command goes out as an
// exec request, and a refusal shows kStartupRejected and asks for a shell.
SessionPtr serve_channel(boost::asio::any_io_executor executor, ConnectionPtr connection, SessionChannel channel,
                         bool execution, std::optional<protocol::SshTerminalProfile> profile,
                         std::optional<Startup> startup, Bytes initial_output);

// A shell with a pseudo-terminal (no `command`), or `command` without one.
// With `confirm`, refused terminal or shell requests fail ("SSH server
// declined the terminal", "... the shell").
boost::asio::awaitable<std::expected<SessionPtr, protocol::RpcError>> open_session_on(
    ConnectionPtr connection, SessionChannel channel, std::optional<std::string> command, bool confirm);

// The start-up command of a saved session: none when it has neither a
// directory nor (with `run_startup`) a command. The login shell runs a
// fixed script with the directory and the command as $1 and $2, which
// changes into the directory (~ is the home), evaluates the command,
// reports a failing status, and then becomes the interactive shell (with
// integration when `token` is given).
std::optional<std::string> terminal_startup_request(const protocol::SshTerminalProfile& profile, bool run_startup,
                                                    std::string_view address, std::optional<std::string_view> token);

struct DesktopTerminal {
  SessionPtr session;
  std::optional<StartGate> gate;  // present when a start-up command waits for it
};

// The terminal a user opens on a saved host: `open` gives the channel (its
// error is returned unchanged); the host's shell integration and the
// profile decide the start-up command.
boost::asio::awaitable<std::expected<DesktopTerminal, protocol::RpcError>> open_desktop_terminal(
    ConnectionPtr connection, boost::asio::awaitable<std::expected<SessionChannel, protocol::RpcError>> open,
    std::optional<protocol::SshTerminalProfile> profile, bool run_startup, bool confirm);

// A terminal attached with `attach_command` to a persistent session: ready
// once the server accepted the command and its output began a control
// sequence (ESC "["), which is kept as the terminal's first output.
boost::asio::awaitable<std::expected<SessionPtr, protocol::RpcError>> open_mux_terminal(ConnectionPtr connection,
                                                                                        SessionChannel channel,
                                                                                        std::string attach_command,
                                                                                        std::string remote_session_key,
                                                                                        std::string title);

}  // namespace tarno::core::ssh_terminal
