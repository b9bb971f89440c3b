// The files of a copy: the snapshot a return uploads and the walk that
// measures the copies directory. Both block.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include "tarno/core/files/durable.hpp"
#include "tarno/core/files/transfer.hpp"
#include "tarno/core/managed_copies/record.hpp"
#include "tarno/platform/files.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::managed_copies {

namespace {

// A piece per read, and how much is written before the disk is asked to
// start on it.
constexpr std::size_t kPiece = 1u << 20;
// Counted in bytes: 8 MiB, which is eight full reads of kPiece.
constexpr off_t kWriteback = 8 << 20;

// Reads errno when called, so nothing that may change errno can come between the failed call and
// this one.
protocol::Error errno_error() { return protocol::Error::system(std::error_code(errno, std::generic_category())); }

// Closes its descriptor at scope end. The struct can be copied and a copy would close the same
// number again, so a descriptor belongs in a single Fd.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Copies the file into a new one beside it and hashes the same buffers it writes, so the digest
// describes the snapshot even if the working file changes meanwhile. Returns the new path and the
// hex digest. On success the file is left for the caller to remove; on an error after its creation
// it is unlinked here.
std::expected<std::pair<std::string, std::string>, protocol::Error> snapshot(const std::string& path) {
  const std::filesystem::path working(path);
  const std::string name = ".upload-" + platform::uuid_v4_string();
  const std::string target = (working.parent_path() / name).string();
  auto opened = files::open_transfer_file(path, false);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Fd in{*opened};
  // O_EXCL refuses a name that exists, so the unlink in fail applies to a file this call created.
  // A failed open returns without it.
  const Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (out.fd < 0) return std::unexpected(errno_error());
  // The argument is built before the body runs, so unlink cannot disturb the errno being reported.
  auto fail = [&](protocol::Error error) -> std::expected<std::pair<std::string, std::string>, protocol::Error> {
    ::unlink(target.c_str());
    return std::unexpected(std::move(error));
  };
  files::Sha256 digest;
  std::vector<char> buffer(kPiece, 0);
  off_t queued = 0, written_total = 0;
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error());
    }
    if (n == 0) break;
    std::size_t written = 0;
    // A write may take less than it was offered. If 1,000,000 bytes were read and 600,000 taken,
    // the next round offers the remaining 400,000.
    while (written < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out.fd, buffer.data() + written, static_cast<std::size_t>(n) - written);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno_error());
      }
      written += static_cast<std::size_t>(w);
    }
    written_total += n;
    // The disk starts on each stretch while the next one is copied, so that
    // the closing sync finds little left to write.
    if (written_total - queued >= kWriteback) {
      ::sync_file_range(out.fd, queued, written_total - queued, SYNC_FILE_RANGE_WRITE);
      queued = written_total;
    }
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (auto synced = platform::fsync_file(out.fd); !synced) return fail(protocol::Error::system(synced.error()));
  return std::pair{target, digest.hex()};
}

// Adds up the st_size of regular files, depth first, with a stack of open directories in place of
// recursion. A missing root counts as 0; another failure ends the walk with an error, not a
// partial total. A file with two hard links in the tree counts twice.
std::expected<std::uint64_t, protocol::Error> directory_usage(const std::filesystem::path& root) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  using Reader = std::unique_ptr<DIR, Closer>;
  DIR* first = ::opendir(root.c_str());
  if (!first) {
    if (errno == ENOENT) return 0;
    return std::unexpected(errno_error());
  }
  std::vector<Reader> stack;
  stack.emplace_back(first);
  std::uint64_t total = 0;
  while (!stack.empty()) {
    DIR* dir = stack.back().get();
    // readdir returns null both at the end and on failure, and errno alone tells them apart, so it
    // is cleared before the call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return std::unexpected(errno_error());
      stack.pop_back();
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links are not followed: a symlink is neither a regular file nor a directory here and adds
    // nothing.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno_error());
    if (S_ISREG(st.st_mode)) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // The sum stops at the maximum instead of wrapping: with 5 left before it, a size of 10
      // gives the maximum.
      total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                       : total + size;
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the directory was replaced by a link after fstatat.
      const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return std::unexpected(errno_error());
      DIR* sub = ::fdopendir(fd);
      if (!sub) {
        ::close(fd);
        return std::unexpected(errno_error());
      }
      // The subdirectory is read next; its parent's stream keeps its position and resumes after
      // the pop. One descriptor stays open per level of depth.
      stack.emplace_back(sub);
    }
  }
  return total;
}

}  // namespace tarno::core::managed_copies
