#pragma once
// Shell integration: the scripts that make an interactive shell report its
// prompt, working directory, commands and history file as escape sequences
// (read back by stream::ShellEvents), and the reading of history files for
// the desktop's command history.
//
// Local zsh shells get private start-up files in the integration directory
// (their ZDOTDIR), which source the user's own files from
// TARNO_USER_ZDOTDIR and add the hooks. Remote bash and zsh shells get a
// bootstrap script that a POSIX shell on the host runs (launch()).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/platform/bytes.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::terminal::shell_integration {

inline constexpr std::size_t kHistoryReadBytes = 262'145;
inline constexpr std::size_t kHistoryParseBytes = 262'144;
inline constexpr std::size_t kHistoryEntries = 300;
inline constexpr std::size_t kHistoryEntryBytes = 16'384;

// ---- Scripts ----

// The report functions shared by every integration (bash and zsh):
// __tarno_encode, __tarno_report_history_file, __tarno_report_command.
std::string_view report_functions();
// The local zsh start-up files.
std::string_view zshenv();
std::string zshrc();  // the report functions, a newline, the local hooks
// .zprofile, .zlogin, .zlogout: one line sourcing the user's file of that name.
std::string forwarding_dotfile(std::string_view name);

// The bootstrap a POSIX shell runs on a remote host: it starts the user's
// shell (SHELL) with integration when it is bash or zsh, else plainly.
// `authority` is what directory reports carry, `token` what history
// reports must repeat; `login` starts a login shell.
std::string launch(std::string_view authority, std::string_view token, bool login);

// The first 32 lowercase hex digits of SHA-256(token).
std::string task_terminal_id(std::string_view token);

// The probe run once per SSH connection: true when its output ends with
// "TARNO_SHELL_READY".
inline constexpr std::string_view kProbeCommand =
    "/bin/sh -c 'case \"${SHELL##*/}\" in bash|zsh) printf TARNO_SHELL_READY;; esac'";
bool probe_answer(std::string_view output);

// ---- History ----

// The last 262,145 bytes of a history file. Blocking; opened without
// waiting, so that a named pipe cannot hold the caller.
std::expected<Bytes, protocol::Error> read_local(const std::filesystem::path& path);

// The commands of a history text (zsh extended format or bash, with or
// without timestamp lines), newest first, at most 300 of at most 16,384
// bytes each. Never fails; unusable input gives nothing.
std::vector<std::string> parse(ByteView bytes, bool zsh);

// The command of a zsh extended-history line (": <start>:<elapsed>;<command>"),
// or the line itself.
std::string_view zsh_command(std::string_view line);

}  // namespace tarno::core::terminal::shell_integration
