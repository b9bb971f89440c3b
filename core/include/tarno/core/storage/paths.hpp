#pragma once
// Where the daemon keeps its files.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "tarno/kernel/unique_fd.hpp"

namespace tarno::core::storage {

// $TARNO_DATA_DIR exactly as it stands when set (even empty), else
// $HOME/Library/Application Support/Tarno. Creates nothing.
std::filesystem::path data_dir();

// Creates the directory and its missing parents, then narrows the directory
// itself (not its parents) to 0700.
std::expected<void, std::error_code> private_dir(const std::filesystem::path& dir);

// What the daemon creates in its data directory is its user's alone: opens
// `path` with `flags` (O_RDONLY, O_WRONLY or O_RDWR, and O_TRUNC if wanted),
// creating it empty when missing, and narrows it to 0600 whatever the umask
// or an earlier run left.
std::expected<kernel::UniqueFd, std::error_code> private_file(const std::filesystem::path& path, int flags);

// Replaces the content of `path` with `text`, as private_file makes it.
std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path, std::string_view text);

// A SQLite database of the daemon's own: its file made private as above,
// and the journal, WAL and shared-memory files beside it narrowed to 0600
// where they exist. SQLite gives those the database file's mode when it
// creates them, so they are private from then on too.
std::expected<void, std::error_code> private_database(const std::filesystem::path& file);

}  // namespace tarno::core::storage
