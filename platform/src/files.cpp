/*
 * Wraps Linux file calls so that failures come back as error codes, and pairs changes with the
 * syncs that make them last. A rename that refuses to replace its target first asks the kernel,
 * falls back to a hard link where that is unsupported, then syncs the target's directory. Opening
 * without symbolic links likewise tries one system call first and otherwise walks the path one
 * component at a time. Errors are read from errno, so it is saved before cleanup calls that could
 * change it.
 */
#include "tarno/platform/files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace tarno::platform {
namespace {

std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

}  // namespace

// Only starts writing dirty pages out: it neither waits for them nor syncs metadata, so durability
// still needs fsync_file. A length of 0 means up to the end of the file.
void start_writeback(int fd, long long offset, long long length) {
  ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

std::expected<void, std::error_code> fsync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::expected<void, std::error_code> sync_parent(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  // A bare name such as "data.db" has an empty parent, and its entry lives in the current
  // directory.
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
    // Captured before the rollback below, whose unlink could overwrite errno.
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
    // These three mean that the kernel or file system lacks the no-replace rename, so the link
    // fallback is worth trying. Others, such as EEXIST, are final.
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
      return std::unexpected(std::error_code(error, std::generic_category()));
    if (auto linked = detail::rename_new_by_link(from, to); !linked) return linked;
  }
  // Makes the new name durable. An error here comes after the move, so the file is already at
  // `to`.
  return sync_parent(to);
}

std::expected<int, std::error_code> open_no_symlinks(const std::filesystem::path& path, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    // Kernels before 5.6, or a seccomp filter that does not know the call.
    if (errno == ENOSYS || errno == EPERM) return detail::open_no_symlinks_by_walk(path, flags, mode);
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

namespace detail {

// For "a/b/c" this opens ".", then a, then b, each relative to the one before, and finally c with
// the caller's flags. O_NOFOLLOW covers just the last component of a call, hence one call per
// component.
std::expected<int, std::error_code> open_no_symlinks_by_walk(const std::filesystem::path& path, int flags,
                                                             unsigned mode) {
  const auto error = [] { return std::unexpected(std::error_code(errno, std::generic_category())); };
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  int dir = ::open(path.is_absolute() ? "/" : ".", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (dir < 0) return error();
  // An empty path or "/" leaves no final component to open.
  if (parts.empty()) {
    ::close(dir);
    errno = EISDIR;
    return error();
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir, parts[i].c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // close() may change errno, so the result of openat is kept first.
    const int saved = errno;
    ::close(dir);
    if (next < 0) {
      errno = saved;
      return error();
    }
    dir = next;
  }
  const int fd = ::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  const int saved = errno;
  ::close(dir);
  if (fd < 0) {
    errno = saved;
    return error();
  }
  return fd;
}

}  // namespace detail

}  // namespace tarno::platform
