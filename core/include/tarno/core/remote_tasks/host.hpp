#pragma once
// What runs on a host for task tracking: the installer command with the
// host programs it writes, and the listing script. The programs are files
// of the source tree, embedded at build time.
#include <string>
#include <string_view>

namespace tarno::core::service::remote_tasks {

std::string_view collector_program();
std::string_view agent_program();
std::string_view shell_hooks();

// Exit statuses of the host scripts.
inline constexpr int kNoPython = 69;
inline constexpr int kJournalListFailed = 70;
inline constexpr int kProcessListFailed = 71;
inline constexpr int kLinkedDirectory = 73;

// The history token of terminals in persistent sessions: no terminal binds
// it, so their history reports are never taken.
inline constexpr std::string_view kMuxToken = "tarno-mux";

// "/bin/sh -c '<installer>' tarno '<collector>' '<agent>' '<shell>'
// '<launch>'": the whole installation as one command; `launch` is the
// shell-integration bootstrap of new persistent sessions.
std::string install_command(std::string_view launch);
// The listing script, before mux_shell.
std::string_view listing_script();

}  // namespace tarno::core::service::remote_tasks
