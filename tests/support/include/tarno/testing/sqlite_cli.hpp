#pragma once
// The sqlite3 program on a database of the daemon's, for tests that read or
// plant rows behind its back.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarno::testing {

// What sqlite3 prints for `sql` (given as its last argument) on `database`.
// It waits for a lock rather than failing at once: a daemon holds one for a
// moment while it opens the file (Daemon::start returns once the sockets
// answer, which may be before that) and while it checkpoints. A failure is
// an error with what the program said, never an empty answer.
std::expected<std::string, std::string> sqlite_cli(const std::filesystem::path& database, std::string_view sql);

}  // namespace tarno::testing
