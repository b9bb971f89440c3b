#include "tarno/core/storage/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace tarno::core::storage {

std::filesystem::path data_dir() {
  if (const char* dir = std::getenv("TARNO_DATA_DIR")) return std::filesystem::path(dir);
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / "Library/Application Support/Tarno";
}

std::expected<void, std::error_code> private_dir(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected(error);
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace tarno::core::storage
