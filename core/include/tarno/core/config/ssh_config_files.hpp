#pragma once
// OpenSSH client configuration read from the local disk, with its Include
// directives expanded recursively (wildcards in any component, relative
// paths under ~/.ssh) and the limits of one import shared by all files:
// 128 files, 8 levels of nesting, 4 MiB and 50,000 lines in total, 1,024
// paths from one Include argument. Included lines stand where their Include
// line stood, so an Include inside a Host block adds to that block.
//
// These functions block on the file system: callers run them as blocking
// work, never on an asynchronous worker. Any error ends the whole import;
// errors carry a localized message or an RpcError for the service's
// failure mapping.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <vector>

#include "tarno/core/config/ssh_config.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::config {

// What one import has read so far.
struct IncludeState {
  std::vector<std::filesystem::path> stack;  // canonical paths being read, outermost first
  std::vector<NumberedLine> output;          // Include lines left out
  std::size_t files = 0;
  std::size_t bytes = 0;
  std::size_t lines = 0;
};

// The items of the configuration file at `path` (a leading "~" already
// expanded by the caller) and of everything it includes.
std::expected<std::vector<ImportItem>, protocol::Error> parse_ssh_config_file(const std::filesystem::path& path);

// Reads one file into `state.output`, and recursively what it includes.
std::expected<void, protocol::Error> expand_includes(const std::filesystem::path& path, IncludeState& state);

// The existing paths that one Include argument names, wildcards expanded,
// sorted per component step. A ".." component goes to the parent of what
// has been reached so far, as the file system resolves it.
std::expected<std::vector<std::filesystem::path>, protocol::Error> include_paths(const std::filesystem::path& path);

}  // namespace tarno::core::config
