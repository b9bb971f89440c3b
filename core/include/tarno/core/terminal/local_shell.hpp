#pragma once
// Local terminals: the shell program in a PTY on this machine, as a Session
// with target "local".
//
// Three tasks serve a local terminal for its whole life, on one strand: a
// reader that pushes PTY output into the session (16 KiB reads, a yield
// every 256 KiB), a writer that carries the session's control messages to
// the PTY and owns the master, and a waiter that notices the shell's end,
// stops the other two and finishes the session with the exit code. Closing
// (a Close message or the session's stop token) kills the shell's process
// group and the terminal's foreground group; the child is always reaped by
// the process-wide reaper.
//
// A zsh shell also gets the integration start-up files (prepare_zsh) and a
// history token, so that it reports its prompt, directory and history file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarno/protocol/error.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::terminal {

class Session;

struct LocalShell {
  std::string shell = "/bin/zsh";  // the program, started with the single argument "-l"
  std::string working_directory;
  std::filesystem::path integration_directory;  // "shell" in the data directory
  bool agent_helper = false;                    // offer the agent helper to zsh hooks
};

inline constexpr std::uint16_t kLocalRows = 30;
inline constexpr std::uint16_t kLocalCols = 100;

// Opens the PTY, spawns the shell and starts its tasks; the caller registers
// the session. The blocking steps (files, PTY, fork) run on the blocking
// pool. Failures leave nothing running.
boost::asio::awaitable<std::expected<std::shared_ptr<Session>, protocol::Error>> open_local(LocalShell options);

// Writes the zsh start-up files into `dir` (created when missing),
// replacing existing ones. Blocking.
std::expected<void, protocol::Error> prepare_zsh(const std::filesystem::path& dir);

// A path ending in "zsh" (so /bin/zsh, not zsh5).
bool is_zsh(std::string_view shell);

// Where the agent helper program lies beside an executable in `dir`.
std::filesystem::path agent_helper_path(const std::filesystem::path& dir);

enum class ShellKind : std::uint8_t { command_prompt = 0, powershell = 1, posix = 2 };

// The command line (without line terminator) that changes the shell's
// directory to `path`.
std::expected<std::string, protocol::RpcError> directory_command(std::string_view path, ShellKind kind);

// A drive path ("C:", "/c:/x", "C:\x") or a network share ("//srv", "\\srv").
bool could_be_windows_path(std::string_view path);

}  // namespace tarno::core::terminal
