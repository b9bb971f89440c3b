// The openers of SSH terminals: a plain shell or a command, the desktop's
// terminal of a saved host with its start-up command, and the attach to a
// tmux or screen session.
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarno/kernel/strand.hpp"
#include "tarno/core/config/ssh_config.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/core/terminal/shell_integration.hpp"
#include "tarno/core/ssh_terminal/openers.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/text/shell.hpp"

namespace tarno::core::ssh_terminal {

// Written over the transport's channels and connections throughout.
using namespace ssh;

namespace asio = boost::asio;
using protocol::RpcError;

namespace {

// The script a login shell runs before it becomes the interactive shell;
// $1 is the directory and $2 the command.
constexpr std::string_view kStartupScript =
    "tarno_dir=$1\n"
    "case \"$tarno_dir\" in\n"
    "    \"~\") tarno_dir=$HOME ;;\n"
    "    \"~/\"*) tarno_dir=$HOME/${tarno_dir#\\~/} ;;\n"
    "esac\n"
    "if [ -z \"$tarno_dir\" ] || cd -- \"$tarno_dir\"; then\n"
    "    if [ -n \"$2\" ]; then\n"
    "        if eval \"$2\"; then :; else\n"
    "            printf 'Tarno: Startup command exited with status %s.\\n' \"$?\" >&2\n"
    "        fi\n"
    "    fi\n"
    "fi\n";

RpcError channel_closed() { return RpcError::localized("operation_failed", "core.terminal_profile.channel_closed"); }
RpcError attach_failed() { return RpcError::localized("operation_failed", "core.remote_sessions.attach_failed"); }

// The server's answer to a request that asked for one: accepted or refused;
// the channel's end while waiting is an error.
asio::awaitable<std::expected<bool, RpcError>> request_accepted(
    asio::awaitable<std::expected<bool, SshError>> request) {
  auto answered = co_await std::move(request);
  // The transport's own error is dropped here: callers see the general channel-closed error, while
  // a refusal stays a plain false for them to judge.
  if (!answered) co_return std::unexpected(channel_closed());
  co_return *answered;
}

asio::awaitable<std::expected<bool, RpcError>> request_pty(Channel& channel) {
  auto asking = request_accepted(channel.request_pty(std::string(kTerminalType), kTerminalCols, kTerminalRows));
  co_return co_await std::move(asking);
}

// A command is run without a terminal; with none given, a terminal and then a shell are requested
// in that order. With confirm unset, a refused terminal or shell still counts as success, and only
// the channel's end is an error. The channel is held by reference, so the caller must keep it in
// place until this completes.
asio::awaitable<std::expected<void, RpcError>> start_session(Channel& channel, std::optional<std::string> command,
                                                             bool confirm) {
  using R = std::expected<void, RpcError>;
  if (command) {
    // The reply reaches the serving task, which has no use for it; libssh
    // still waits for it here, inside the same operation limit.
    auto exec = channel.request_exec(std::move(*command));
    auto sent = co_await std::move(exec);
    // Only a missing answer fails here. A refused exec passes as success even when confirm is set,
    // since the accepted flag is not looked at.
    if (!sent) co_return std::unexpected(channel_closed());
    co_return R{};
  }
  auto pty = request_pty(channel);
  auto terminal = co_await std::move(pty);
  if (!terminal) co_return std::unexpected(std::move(terminal.error()));
  // Without confirm the shell is asked for even after the terminal was refused, which leaves a
  // shell without one.
  if (confirm && !*terminal)
    co_return std::unexpected(RpcError("operation_failed", "SSH server declined the terminal"));
  auto shell = request_accepted(channel.request_shell());
  auto started = co_await std::move(shell);
  if (!started) co_return std::unexpected(std::move(started.error()));
  if (confirm && !*started) co_return std::unexpected(RpcError("operation_failed", "SSH server declined the shell"));
  co_return R{};
}

// Prepares the channel for a start-up command but does not run it: the serving task sends the exec
// once its gate fires. Unlike in start_session, a refused terminal is an error here in every case.
asio::awaitable<std::expected<void, RpcError>> pty_for_startup(Channel& channel) {
  auto pty = request_pty(channel);
  auto terminal = co_await std::move(pty);
  if (!terminal) co_return std::unexpected(std::move(terminal.error()));
  if (!*terminal)
    co_return std::unexpected(RpcError::localized("operation_failed", "core.terminal_profile.pty_denied"));
  co_return std::expected<void, RpcError>{};
}

// Looks for ESC followed by an opening bracket. The caller passes all the output gathered so far,
// so a sequence split over two messages, ESC ending one and the bracket starting the next, is
// still found.
bool contains_csi(std::string_view early) { return early.find("\x1b[") != std::string_view::npos; }

// The attach: the terminal, the command, then output until the first
// control sequence. The early output is kept for the terminal.
asio::awaitable<std::expected<std::string, RpcError>> attach(Channel& channel, std::string command) {
  auto pty = request_pty(channel);
  auto terminal = co_await std::move(pty);
  // A lost channel and a refusal give the same error, because the attach needs a terminal either
  // way.
  if (!terminal || !*terminal) co_return std::unexpected(attach_failed());
  // The output that arrives before the server's reply stays in the
  // channel until the reply is in.
  auto exec = channel.request_exec(std::move(command));
  auto accepted = co_await std::move(exec);
  if (!accepted || !*accepted) co_return std::unexpected(attach_failed());
  std::string early;
  while (!contains_csi(early)) {
    // Checked before each read, so the text may pass the limit by one message. If that last
    // message brings the control sequence, the attach still succeeds.
    if (early.size() >= kMuxEarlyLimit) co_return std::unexpected(attach_failed());
    auto next = channel.next_event();
    auto event = co_await std::move(next);
    if (!event) co_return std::unexpected(attach_failed());
    switch (event->kind) {
      case ChannelEvent::Kind::data:
        early += event->bytes;
        break;
      // Standard error is dropped: it neither reaches the terminal nor counts towards the limit.
      case ChannelEvent::Kind::extended_data:
        break;
      // Anything else, such as an exit status or a close, arrived before the first control
      // sequence, so the attach is given up.
      default:
        co_return std::unexpected(attach_failed());
    }
  }
  co_return early;
}

// Writes a fresh random UUID as lowercase hex without dashes, two digits a byte: 0x0f becomes 0f,
// keeping its leading zero.
std::string token() {
  const auto id = platform::uuid_v4();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : id) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace

asio::awaitable<std::expected<SessionPtr, RpcError>> open_session_on(ConnectionPtr connection, SessionChannel channel,
                                                                     std::optional<std::string> command, bool confirm) {
  // An execution differs from a terminal in its session kind and in where the serving task pushes
  // standard error.
  const bool execution = command.has_value();
  auto starting = connection->operation(start_session(channel.channel, std::move(command), confirm));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // serve_channel makes a strand of its own over this executor, so the caller's strand is taken
  // off first.
  const auto executor = kernel::unstranded(co_await asio::this_coro::executor);
  co_return serve_channel(executor, std::move(connection), std::move(channel), execution, std::nullopt, std::nullopt,
                          {});
}

// Builds the exec request that enters the profile's directory, runs its command and ends in an
// interactive shell. It returns nothing when there is neither a directory nor a command, even if a
// token was given; open_desktop_terminal then builds the integration launch by itself.
std::optional<std::string> terminal_startup_request(const protocol::SshTerminalProfile& profile, bool run_startup,
                                                    std::string_view address, std::optional<std::string_view> token) {
  // A blank command, or one not to be run this time, becomes empty, and the script's test of $2
  // then skips the eval.
  const std::string command =
      run_startup && !protocol::text::is_blank(profile.command) ? profile.command : std::string();
  const std::string& directory = profile.directory;
  if (command.empty() && directory.empty()) return std::nullopt;
  // This line ends the script and follows the closing fi, so a failed cd or a command with a
  // nonzero status still leads to the shell.
  const std::string shell = token ? terminal::shell_integration::launch(address, *token, false)
                                  : std::string("exec \"${SHELL:-/bin/sh}\" -i");
  std::string script = "\n";
  script += kStartupScript;
  script += shell;
  script += '\n';
  // The word after the script becomes $0, so tarno fills that place and the directory and command
  // land in $1 and $2. Each is quoted on its own: a directory of ~/src arrives unexpanded, and the
  // script's case turns it into a path under $HOME.
  return "exec \"${SHELL:-/bin/sh}\" -ilc " + text::quote_posix(script) + " tarno " + text::quote_posix(directory) +
         " " + text::quote_posix(command);
}

asio::awaitable<std::expected<DesktopTerminal, RpcError>> open_desktop_terminal(
    ConnectionPtr connection, asio::awaitable<std::expected<SessionChannel, RpcError>> open,
    std::optional<protocol::SshTerminalProfile> profile, bool run_startup, bool confirm) {
  std::optional<std::string> integration;
  if (connection->host().shell_integration_enabled()) {
    auto probing = supports_shell_integration(connection);
    // The token is made only after the probe succeeds, so from here on its presence alone means
    // that integration is in use.
    if (co_await std::move(probing)) integration = token();
  }
  const std::string& address = connection->host().address;
  std::optional<std::string> startup;
  if (profile) startup = terminal_startup_request(*profile, run_startup, address, integration);
  if (!startup && integration)
    startup = "/bin/sh -c " + text::quote_posix(terminal::shell_integration::launch(address, *integration, true));

  // The channel is opened only now, after the probe, because an awaitable does not start until it
  // is awaited.
  auto opened = co_await std::move(open);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  SessionChannel channel = std::move(*opened);
  const auto executor = kernel::unstranded(co_await asio::this_coro::executor);

  if (!startup) {
    auto plain = open_session_on(connection, std::move(channel), std::nullopt, confirm);
    auto session = co_await std::move(plain);
    if (!session) co_return std::unexpected(std::move(session.error()));
    // open_session_on knows no profile and titles the session after the host, so the profile's
    // name and id are set afterwards.
    if (profile) {
      auto info = (*session)->info.lock();
      info->title = profile->name;
      info->terminal_profile_id = profile->id;
    }
    co_return DesktopTerminal{std::move(*session), std::nullopt};
  }

  auto asking = connection->operation(pty_for_startup(channel.channel));
  if (auto pty = co_await std::move(asking); !pty) co_return std::unexpected(std::move(pty.error()));
  // The serving task holds the start-up command until something is sent on the gate. If the gate
  // is dropped unsent, the task closes the channel and finishes the session without running it.
  auto [gate, receiver] = kernel::channel<std::monostate>(1);
  auto session = serve_channel(executor, connection, std::move(channel), false, std::move(profile),
                               Startup{std::move(receiver), std::move(*startup)}, {});
  // The gate has not left this function yet, so the key and the history token are in place before
  // the start-up command can produce output.
  if (integration) {
    session->info.lock()->remote_task_key = "ssh:" + terminal::shell_integration::task_terminal_id(*integration);
    session->bind_shell_history_token(*integration);
  }
  co_return DesktopTerminal{std::move(session), std::move(gate)};
}

asio::awaitable<std::expected<SessionPtr, RpcError>> open_mux_terminal(ConnectionPtr connection, SessionChannel channel,
                                                                       std::string attach_command,
                                                                       std::string remote_session_key,
                                                                       std::string title) {
  auto attaching = connection->operation(attach(channel.channel, std::move(attach_command)));
  auto attached = co_await std::move(attaching);
  // No serving task has taken the channel over yet, so it is closed here before the error is
  // returned.
  if (!attached) {
    auto closing = close_channel(channel, kShellReadClose);
    (void)co_await std::move(closing);
    co_return std::unexpected(std::move(attached.error()));
  }
  const auto executor = kernel::unstranded(co_await asio::this_coro::executor);
  // serve_channel pushes these bytes into the session before it starts the reader, which keeps
  // them ahead of later output.
  Bytes early(attached->begin(), attached->end());
  auto session = serve_channel(executor, std::move(connection), std::move(channel), false, std::nullopt, std::nullopt,
                               std::move(early));
  {
    auto info = session->info.lock();
    info->remote_session_key = std::move(remote_session_key);
    info->title = std::move(title);
  }
  co_return session;
}

}  // namespace tarno::core::ssh_terminal
