/*
 * Locates the data directory and creates directories and files that only their owner can access.
 * Files go through one open routine that sets the exact mode on the descriptor before handing it
 * out, so text is written only after the mode is right. The database variant prepares the main
 * file and then narrows whichever SQLite companion files already exist.
 */
#include "tarno/core/storage/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tarno::core::storage {

std::filesystem::path data_dir() {
  // The override is taken as the data directory itself, with nothing appended.
  if (const char* dir = std::getenv("TARNO_DATA_DIR")) return std::filesystem::path(dir);
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / "Library/Application Support/Tarno";
}

std::expected<void, std::error_code> private_dir(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected(error);
  // create_directories leaves an existing directory's mode alone, so it is set explicitly. Only
  // the last directory is narrowed, not its parents.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// 0600 exactly: the mode given at creation is narrowed by the umask only.
std::expected<void, std::error_code> narrow(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

std::expected<kernel::UniqueFd, std::error_code> private_file(const std::filesystem::path& path, int flags) {
  kernel::UniqueFd fd(::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(last_error());
  if (auto narrowed = narrow(fd.get()); !narrowed) return std::unexpected(narrowed.error());
  return fd;
}

std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path, std::string_view text) {
  // The old content is gone once this succeeds, so a later write error leaves a partial file.
  auto fd = private_file(path, O_WRONLY | O_TRUNC);
  if (!fd) return std::unexpected(fd.error());
  while (!text.empty()) {
    const ssize_t n = ::write(fd->get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    // A write may take only part of the text: if 4 of 10 bytes go out, the next round sends the
    // other 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Run it before this process opens the database: closing any descriptor of a file drops the POSIX
// locks the process holds on it.
std::expected<void, std::error_code> private_database(const std::filesystem::path& file) {
  if (auto made = private_file(file, O_RDONLY); !made) return std::unexpected(made.error());
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const auto beside = file.string() + suffix;
    kernel::UniqueFd fd(::open(beside.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      // A companion file that does not exist is not created here.
      if (errno == ENOENT) continue;
      return std::unexpected(last_error());
    }
    if (auto narrowed = narrow(fd.get()); !narrowed) return std::unexpected(narrowed.error());
  }
  return {};
}

}  // namespace tarno::core::storage
