#pragma once
// File-system calls whose macOS and Linux forms differ. All of them block.
#include <expected>
#include <filesystem>
#include <system_error>

namespace tarno::platform {

// Renames `from` to `to` only if `to` does not exist (std::errc::file_exists
// otherwise), atomically with respect to other creators of `to`, then makes
// the new name durable by syncing the parent directory of `to`.
std::expected<void, std::error_code> rename_new(const std::filesystem::path& from, const std::filesystem::path& to);

// fsync of the directory that holds `path`, so that a creation, rename or
// removal of `path` survives a crash.
std::expected<void, std::error_code> sync_parent(const std::filesystem::path& path);

// Starts writing `length` bytes at `offset` of an open file back to the
// disk without waiting, so that a later fsync has little left to do.
// Best effort: nothing is reported.
void start_writeback(int fd, long long offset, long long length);

// fsync of an open file, retried on EINTR.
std::expected<void, std::error_code> fsync_file(int fd);

// open(2) of `path` that refuses a symbolic link in any component (ELOOP),
// the way macOS's O_NOFOLLOW_ANY does: openat2 with RESOLVE_NO_SYMLINKS
// where the kernel has it, else a walk of the components with O_NOFOLLOW.
// The descriptor is the caller's to close.
std::expected<int, std::error_code> open_no_symlinks(const std::filesystem::path& path, int flags, unsigned mode = 0);

namespace detail {
// The no-replace rename done with link() and unlink(), for file systems that
// refuse renameat2(RENAME_NOREPLACE); does not sync. Exposed for tests.
std::expected<void, std::error_code> rename_new_by_link(const std::filesystem::path& from,
                                                        const std::filesystem::path& to);
// The component walk of open_no_symlinks.
std::expected<int, std::error_code> open_no_symlinks_by_walk(const std::filesystem::path& path, int flags,
                                                             unsigned mode);
}  // namespace detail

}  // namespace tarno::platform
