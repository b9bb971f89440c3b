// Session channels of SSH terminals and the one-shot commands run on their
// own channels: command output, shell reads, the history read, the
// PowerShell question and the shell-integration probe.

#include "tarno/text/shell.hpp"
#include "tarno/text/utf8.hpp"
#include "tarno/core/config/ssh_config.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/core/terminal/shell_integration.hpp"
#include "tarno/core/ssh_terminal/openers.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::ssh_terminal {

// Written over the transport's channels and connections throughout.
using namespace ssh;

namespace asio = boost::asio;
using protocol::RpcError;

namespace {

RpcError failed(std::string message) { return RpcError("operation_failed", std::move(message)); }

// The message prefix is the only thing that tells a timeout from other SSH failures here, so
// rewording it where it is produced would turn timeouts into plain operation_failed errors.
bool starts_timed_out(const SshError& error) { return error.message.starts_with("operation_timeout:"); }

RpcError channel_error(const SshError& error) {
  if (starts_timed_out(error)) return operation_timeout_error();
  return failed(error.message);
}

// Exec with want-reply and our end-of-file; the reply itself is not waited
// for: a refusal shows up as the channel ending without an exit status.
asio::awaitable<std::expected<void, RpcError>> exec_without_input(Channel& channel, std::string command) {
  auto exec = channel.request_exec(std::move(command));
  auto sent = co_await std::move(exec);
  if (!sent) co_return std::unexpected(failed(sent.error().message));
  // False is not treated as a failure: the end-of-file is skipped and the caller's event loop
  // finds out how the channel ended.
  if (!*sent) co_return std::expected<void, RpcError>{};
  // Without the end-of-file, a command that reads its input would wait for it until a deadline or
  // the channel's end.
  auto eof = channel.send_eof();
  (void)co_await std::move(eof);
  co_return std::expected<void, RpcError>{};
}

// Gathers both streams until the channel closes or yields no further event. An exit status does
// not end the loop, so output that arrives after it is kept.
asio::awaitable<std::expected<RemoteCommandOutput, RpcError>> collect_output(Channel& channel, std::string command) {
  auto starting = exec_without_input(channel, std::move(command));
  if (auto started = co_await std::move(starting); !started) co_return std::unexpected(std::move(started.error()));
  std::string out;
  std::string err;
  std::optional<std::uint32_t> status;
  for (;;) {
    auto next = channel.next_event();
    auto event = co_await std::move(next);
    if (!event || event->kind == ChannelEvent::Kind::closed) break;
    if (event->kind == ChannelEvent::Kind::data)
      out += event->bytes;
    else if (event->kind == ChannelEvent::Kind::extended_data)
      err += event->bytes;
    else if (event->kind == ChannelEvent::Kind::exit_status)
      status = event->exit_status;
    // Both streams share one limit, checked after the append: a total of exactly
    // kRemoteCommandLimit bytes passes, one more fails the command and drops what was gathered.
    if (out.size() + err.size() > kRemoteCommandLimit)
      co_return std::unexpected(failed("Remote session response exceeded its limit"));
  }
  if (!status) co_return std::unexpected(failed("Remote command closed without an exit status"));
  // Converted only once complete, so a multi-byte character split between two events is joined
  // before it is decoded.
  co_return RemoteCommandOutput{text::utf8::lossy(out), text::utf8::lossy(err), *status};
}

// More lenient than collect_output: a refused exec or a non-zero exit gives an empty string
// instead of an error, and output without an exit status is still returned.
asio::awaitable<std::expected<std::string, RpcError>> collect_shell(Channel& channel, std::string command,
                                                                    std::size_t limit) {
  auto exec = channel.request_exec(std::move(command));
  auto sent = co_await std::move(exec);
  if (!sent) co_return std::unexpected(failed(sent.error().message));
  if (!*sent) co_return std::string();
  auto eof = channel.send_eof();
  (void)co_await std::move(eof);
  std::string out;
  for (;;) {
    auto next = channel.next_event();
    auto event = co_await std::move(next);
    if (!event || event->kind == ChannelEvent::Kind::closed) break;
    if (event->kind == ChannelEvent::Kind::exit_status && event->exit_status != 0) co_return std::string();
    // Error output is dropped and does not count towards the limit.
    if (event->kind != ChannelEvent::Kind::data) continue;
    // Checked before the append, so the buffer never grows past the limit; output of exactly that
    // size is accepted.
    if (out.size() + event->bytes.size() > limit)
      co_return std::unexpected(failed("Shell response exceeded its limit"));
    out += event->bytes;
  }
  co_return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // The last position exists because a first one was found. For "\r\nCore \n" they are 5 and 2,
  // giving a length of 4. The result points into the caller's text.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

asio::awaitable<std::expected<SessionChannel, SshError>> session_channel(ConnectionPtr connection) {
  auto opening = connection->operation(connection->channel());
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return SessionChannel{std::move(*opened), nullptr};
}

asio::awaitable<bool> close_channel(SessionChannel& channel, std::chrono::steady_clock::duration limit) {
  if (!channel.channel) co_return true;
  auto closing = kernel::with_timeout(limit, channel.channel.close());
  auto closed = co_await std::move(closing);
  // False covers both a close that outlasted the limit and one that itself reported failure.
  co_return closed&&* closed;
}

// The channel is held by reference while the command runs, so it must outlive the await; closing
// it stays with the caller.
asio::awaitable<std::expected<RemoteCommandOutput, RpcError>> remote_command_output(ConnectionPtr connection,
                                                                                    SessionChannel& channel,
                                                                                    std::string command) {
  auto running = connection->operation(collect_output(channel.channel, std::move(command)));
  co_return co_await std::move(running);
}

// The timeout covers the exec and the reading alone. Opening the channel comes before it, and
// closing has its own limit, so a call can last longer than the timeout.
asio::awaitable<std::expected<std::string, RpcError>> read_shell_data(ConnectionPtr connection, std::string command,
                                                                      std::size_t limit,
                                                                      std::chrono::steady_clock::duration timeout) {
  auto opening = session_channel(connection);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(channel_error(opened.error()));
  SessionChannel channel = std::move(*opened);
  auto reading =
      kernel::with_timeout(timeout, connection->operation(collect_shell(channel.channel, std::move(command), limit)));
  auto read = co_await std::move(reading);
  // Reached after success, failure and timeout alike, so the channel is closed on each path; the
  // outcome of the close does not change the result.
  auto closing = close_channel(channel, kShellReadClose);
  (void)co_await std::move(closing);
  if (!read) co_return std::unexpected(failed("deadline has elapsed"));
  co_return std::move(*read);
}

// A missing or unreadable file skips the branch and exits with 0, so it reads as an empty history.
// Redirecting the file keeps a path with a leading dash from being taken as an option, and
// "command" bypasses a shell function named tail.
std::string history_command(std::string_view path) {
  const std::string quoted = text::quote_posix(path);
  return "if [ -f " + quoted + " ] && [ -r " + quoted + " ]; then command tail -c " + std::to_string(kHistoryLimit) +
         " < " + quoted + "; fi";
}

// The same limit bounds tail and the reader: a longer file yields its last bytes instead of an
// error, but anything else the shell prints counts too.
asio::awaitable<std::expected<std::string, RpcError>> read_shell_history(ConnectionPtr connection, std::string path) {
  auto reading = read_shell_data(std::move(connection), history_command(path), kHistoryLimit, kHistoryTimeout);
  co_return co_await std::move(reading);
}

// PowerShell expands the variable to its edition, while a shell that echoes the text unchanged
// answers false. A POSIX shell prints ".PSEdition", which is neither and gives nullopt.
std::optional<bool> windows_shell_answer(std::string_view output) {
  if (!text::utf8::valid(output)) return std::nullopt;
  std::string_view text = trim(output);
  // Only the last line counts, so "Welcome\r\nCore\r\n" still answers true.
  if (const auto nl = text.rfind('\n'); nl != std::string_view::npos) text = text.substr(nl + 1);
  text = trim(text);
  if (text == "Core" || text == "Desktop") return true;
  if (text == "$PSVersionTable.PSEdition") return false;
  return std::nullopt;
}

asio::awaitable<std::optional<bool>> windows_terminal_shell(ConnectionPtr connection) {
  auto reading = read_shell_data(std::move(connection), "echo $PSVersionTable.PSEdition", kWindowsShellLimit,
                                 kWindowsShellTimeout);
  auto read = co_await std::move(reading);
  if (!read) co_return std::nullopt;
  co_return windows_shell_answer(*read);
}

asio::awaitable<bool> supports_shell_integration(ConnectionPtr connection) {
  // Held across the whole probe: concurrent callers wait here and then take the stored answer
  // instead of opening channels of their own.
  auto guard = co_await connection->shell_probe_lock.lock();
  if (connection->shell_integration) co_return *connection->shell_integration;
  auto probing = read_shell_data(connection, std::string(terminal::shell_integration::kProbeCommand),
                                 kWindowsShellLimit, kProbeTimeout);
  auto probed = co_await std::move(probing);
  const bool answer = probed && terminal::shell_integration::probe_answer(*probed);
  // A failed or timed-out probe is stored as false as well, so this connection is not probed
  // again.
  connection->shell_integration = answer;
  co_return answer;
}

}  // namespace tarno::core::ssh_terminal
