#pragma once
// Killing one listed process of a monitored SSH host: the command that
// re-checks the process's start time on the host before it sends SIGKILL
// (or kills the Windows process object), and the exchange that runs it on
// a fresh session channel and reads its exit status.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/ssh/channel.hpp"

namespace tarno::core::monitor::terminate {

enum class Outcome { signal_sent, stale, denied, unsupported };

std::string_view unix_kill_script();
std::string_view windows_kill_script();

// The command for a host whose sample names `os`; nullopt when the host
// cannot do this safely (another system, or a Windows start that is not a
// 64-bit decimal number).
std::optional<std::string> kill_command(std::string_view os, std::uint32_t pid, std::string_view start);

// The outcome of an exit status: 0 sent, 41 stale, 42 denied, 43
// unsupported; nullopt for any other.
std::optional<Outcome> outcome_of(std::uint32_t status);

// Runs the command on the channel and maps its exit status; the caller
// bounds it in time and closes the channel.
boost::asio::awaitable<std::expected<Outcome, std::string>> terminate(ssh::Channel& channel, std::string command);

}  // namespace tarno::core::monitor::terminate
