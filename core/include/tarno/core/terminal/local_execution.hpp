#pragma once
// A command execution on this machine: `/bin/zsh -lc <command line>` in a
// process group of its own, its standard output fed to the session like
// terminal output and its standard error to the session's error buffer.
// A stop (the session's token, or any message on its control channel)
// sends SIGTERM to the group and SIGKILL 500 ms later.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarno/protocol/error.hpp"

namespace tarno::core::terminal {

class Session;

// The running execution's session (kind "execution", target "local"); an
// error with the system's text only when the process cannot be created.
boost::asio::awaitable<std::expected<std::shared_ptr<Session>, protocol::Error>> execute_local(
    std::string cwd, std::string command_line);

}  // namespace tarno::core::terminal
