#include "tarno/platform/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace tarno::platform {
namespace {

std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

}  // namespace

std::expected<void, std::error_code> fsync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::expected<void, std::error_code> sync_parent(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  auto synced = fsync_file(fd);
  ::close(fd);
  return synced;
}

namespace detail {

std::expected<void, std::error_code> rename_new_by_link(const std::filesystem::path& from,
                                                        const std::filesystem::path& to) {
  // link() fails with EEXIST when `to` exists, which is the no-replace check.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  if (::unlink(from.c_str()) != 0) {
    const std::error_code error(errno, std::generic_category());
    // Leave things as they were rather than with the file under two names.
    ::unlink(to.c_str());
    return std::unexpected(error);
  }
  return {};
}

}  // namespace detail

std::expected<void, std::error_code> rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
      return std::unexpected(std::error_code(error, std::generic_category()));
    if (auto linked = detail::rename_new_by_link(from, to); !linked) return linked;
  }
  return sync_parent(to);
}

}  // namespace tarno::platform
