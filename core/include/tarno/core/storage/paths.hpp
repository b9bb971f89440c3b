#pragma once
// Where the daemon keeps its files.
#include <expected>
#include <filesystem>
#include <system_error>

namespace tarno::core::storage {

// $TARNO_DATA_DIR exactly as it stands when set (even empty), else
// $HOME/Library/Application Support/Tarno. Creates nothing.
std::filesystem::path data_dir();

// Creates the directory and its missing parents, then narrows the directory
// itself (not its parents) to 0700.
std::expected<void, std::error_code> private_dir(const std::filesystem::path& dir);

}  // namespace tarno::core::storage
