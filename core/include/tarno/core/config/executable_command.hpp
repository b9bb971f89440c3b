#pragma once
// The shell command line of an execution: it enters the working directory
// and exports the variables before the command, so that a local shell and
// an SSH server's account shell run it alike.
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::config {

// "cd -- 'cwd' && export A='x'; export B='y'; command", the variables in
// name order, every text quoted for POSIX shells. invalid_input "Invalid
// environment variable name" for a name that is empty, holds anything but
// ASCII letters, digits and "_", or begins with a digit.
std::expected<std::string, protocol::RpcError> executable_command(std::string_view command, std::string_view cwd,
                                                                  const std::map<std::string, std::string>& env);

}  // namespace tarno::core::config
