#include "tarno/core/monitor/terminate.hpp"

#include <charconv>

#include "tarno/core/monitor/worker.hpp"
#include "tarno/text/shell.hpp"

namespace tarno::core::monitor::scripts {
extern const std::string_view kUnixKill;
extern const std::string_view kWindowsKill;
}  // namespace tarno::core::monitor::scripts

namespace tarno::core::monitor::terminate {

namespace asio = boost::asio;

std::string_view unix_kill_script() { return scripts::kUnixKill; }
std::string_view windows_kill_script() { return scripts::kWindowsKill; }

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::optional<std::string> kill_command(std::string_view os, std::uint32_t pid, std::string_view start) {
  if (os == "Linux" || os == "Darwin" || os == "FreeBSD" || os == "OpenBSD" || os == "NetBSD") {
    return "/bin/sh -c " + text::quote_posix(unix_kill_script()) + " tarno-monitor " + std::to_string(pid) + " " +
           text::quote_posix(start);
  }
  if (os == "Windows") {
    if (start.empty()) return std::nullopt;
    for (char c : start)
      if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t ticks = 0;
    auto [end, ec] = std::from_chars(start.data(), start.data() + start.size(), ticks);
    if (ec != std::errc() || end != start.data() + start.size()) return std::nullopt;
    std::string script(windows_kill_script());
    replace_all(script, "__PID__", std::to_string(pid));
    replace_all(script, "__START__", start);
    return worker::powershell_command(script);
  }
  return std::nullopt;
}

std::optional<Outcome> outcome_of(std::uint32_t status) {
  switch (status) {
    case 0:
      return Outcome::signal_sent;
    case 41:
      return Outcome::stale;
    case 42:
      return Outcome::denied;
    case 43:
      return Outcome::unsupported;
    default:
      return std::nullopt;
  }
}

asio::awaitable<std::expected<Outcome, std::string>> terminate(ssh::Channel& channel, std::string command) {
  auto exec = channel.request_exec(std::move(command));
  auto executed = co_await std::move(exec);
  if (!executed) co_return std::unexpected(std::move(executed.error().message));
  if (!*executed) co_return std::unexpected(std::string("Remote process termination did not return a status"));
  auto eof = channel.send_eof();
  (void)co_await std::move(eof);
  for (;;) {
    auto next = channel.next_event();
    auto event = co_await std::move(next);
    if (!event || event->kind == ssh::ChannelEvent::Kind::closed)
      co_return std::unexpected(std::string("Remote process termination did not return a status"));
    if (event->kind != ssh::ChannelEvent::Kind::exit_status) continue;
    auto outcome = outcome_of(event->exit_status);
    if (!outcome) co_return std::unexpected(std::string("Remote process termination returned an unexpected status"));
    co_return *outcome;
  }
}

}  // namespace tarno::core::monitor::terminate
