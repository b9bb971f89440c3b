#pragma once
// Programs run to their end for tests (ssh-keygen, redis-cli, psql, …), and
// a free loopback port for a peer to listen on.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tarno/kernel/process.hpp"

namespace tarno::testing {

struct CommandResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs a program to its end (argv[0] looked up in PATH) with `input` on its
// standard input; `env` entries "NAME=value" are added to the environment.
std::expected<CommandResult, std::string> run_command(const std::vector<std::string>& argv,
                                                      const std::string& input = {},
                                                      const std::vector<std::string>& env = {});

// The child's exit status once it has ended, or nothing when `limit` passed
// first.
std::optional<kernel::ExitStatus> wait_for_exit(const kernel::Child& child, std::chrono::milliseconds limit);

// A loopback TCP port that was free a moment ago.
std::uint16_t free_port();

}  // namespace tarno::testing
