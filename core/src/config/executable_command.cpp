/*
 * Builds one POSIX shell line that changes directory, exports the environment and then runs the
 * command, which is appended unquoted as shell text.
 */
#include "tarno/core/config/executable_command.hpp"

#include "tarno/text/shell.hpp"

namespace tarno::core::config {
namespace {

bool valid_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, protocol::RpcError> executable_command(std::string_view command, std::string_view cwd,
                                                                  const std::map<std::string, std::string>& env) {
  std::string exports;
  for (const auto& [name, value] : env) {
    // Names go into the line unquoted, so one like "A-B" or "1A" refuses the whole command.
    if (!valid_name(name))
      return std::unexpected(
          protocol::RpcError::localized("invalid_input", "core.invalid.environment.variable.name.9bc6a65c"));
    exports += "export " + name + "=" + text::quote_posix(value) + "; ";
  }
  // The "--" keeps a directory such as "-x" from being read as an option.
  std::string line = "cd -- " + text::quote_posix(cwd) + " && ";
  line += exports;
  line += command;
  return line;
}

}  // namespace tarno::core::config
