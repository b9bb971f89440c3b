// The local file reader: opens only regular files, follows a rotated file to
// its end before moving to the new one, and maps file-system errors onto the
// log error codes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "logs/reader/reader.hpp"

namespace tarno::core::logs::reader {

namespace {

// Call this right after the failed call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// local_error() turns this code into "log_file_type", so the two must stay in step.
std::error_code not_regular() { return std::make_error_code(std::errc::invalid_argument); }

bool is_missing(std::error_code e) { return e == std::errc::no_such_file_or_directory; }

std::expected<std::uint64_t, std::error_code> size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// The first check avoids opening a device or pipe at all. The second looks at the descriptor
// itself, since the path may name something else by the time it is opened.
std::expected<kernel::UniqueFd, std::error_code> open_regular(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());
  kernel::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(last_error());
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());
  return fd;
}

// Returns fewer bytes than asked for when the file ends early, and that is not an error. pread
// leaves the descriptor's own offset alone, so the position lives only in the cursor.
std::expected<std::string, std::error_code> local_read(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string out;
  if (length == 0) return out;
  out.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal interrupted the read before it got any data, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  out.resize(done);
  return out;
}

std::expected<ReadSpan, std::error_code> Local::from_file(int fd, const Cursor& cursor, bool rotated) {
  auto size = size_of(fd);
  if (!size) return std::unexpected(size.error());
  bool changed = false;
  // Compares the bytes just before the position with the anchor, which finds a file rewritten in
  // place even if it has not become shorter. After a rotation the anchor belongs to the old file,
  // so the check is left out.
  if (cursor.position && *cursor.position <= *size && !cursor.anchor.empty() && !rotated) {
    const std::uint64_t length = cursor.anchor.size();
    auto before = local_read(fd, *cursor.position - length, length);
    if (!before) return std::unexpected(before.error());
    changed = *before != cursor.anchor;
  }
  const Range r = cursor.range(*size, rotated, changed);
  auto bytes = local_read(fd, r.start, r.end - r.start);
  if (!bytes) return std::unexpected(bytes.error());
  // The size is the one measured before reading. Bytes appended meanwhile are left for a later
  // cycle.
  return ReadSpan{std::move(*bytes), r.start, *size, r.event};
}

// The held descriptor keeps an old file readable after its path is renamed or deleted. Each call
// returns at most one span, and the cursor is left for the caller to advance before the next call.
std::expected<Cycle, std::error_code> Local::read(const std::filesystem::path& path, Cursor& cursor) {
  bool missing = false;
  kernel::UniqueFd opened;
  if (auto fd = open_regular(path)) {
    opened = std::move(*fd);
  } else if (is_missing(fd.error()) && file) {
    missing = true;
  } else {
    return std::unexpected(fd.error());
  }
  std::optional<Identity> fresh;
  if (opened) {
    struct stat st {};
    if (::fstat(opened.get(), &st) != 0) return std::unexpected(last_error());
    fresh = Identity{static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  // Device and inode together identify the file. On the first read no identity is stored yet, so
  // nothing counts as replaced.
  const bool replaced = identity && fresh && *identity != *fresh;
  if (file && (replaced || missing)) {
    auto held = size_of(file.get());
    if (!held) return std::unexpected(held.error());
    // Unread bytes in the old file go first. If it holds 900 bytes and the position is 700, this
    // cycle returns the last 200 and does not adopt the new file; a later call does so once the
    // position reaches the end.
    if (*held > cursor.position.value_or(0)) {
      auto span = from_file(file.get(), cursor, false);
      if (!span) return std::unexpected(span.error());
      return Cycle{std::move(*span), missing};
    }
  }
  if (missing) return Cycle{std::nullopt, true};
  // When the path still names the same file, the held descriptor stays in use and the one just
  // opened is let go on return.
  if (!file || replaced) {
    file = std::move(opened);
    identity = fresh;
  }
  // Passing replaced as rotated makes the cursor start the new file at byte 0 with a "rotated"
  // event.
  auto span = from_file(file.get(), cursor, replaced);
  if (!span) return std::unexpected(span.error());
  return Cycle{std::move(*span), false};
}

// Codes not listed here are reported as a general transport error.
RpcError local_error(std::error_code e) {
  if (e == std::errc::no_such_file_or_directory) return error("log_file_missing", "log.error.file_missing");
  if (e == std::errc::permission_denied || e == std::errc::operation_not_permitted)
    return error("log_file_denied", "log.error.file_denied");
  if (e == std::errc::invalid_argument) return error("log_file_type", "log.error.file_type");
  return error("log_transport", "log.error.local_read");
}

// With authorized set, path must already be in canonical form. A symbolic link or a ".." in it
// makes the resolved path differ, and the read is refused.
std::expected<Cycle, RpcError> local_cycle(Local& local, Cursor& cursor, const std::string& path, bool authorized) {
  if (authorized) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(path, ec);
    if (!ec && canonical != std::filesystem::path(path))
      return std::unexpected(RpcError("permission_denied", "The log file moved outside its authorized path."));
  }
  auto cycle = local.read(path, cursor);
  if (!cycle) return std::unexpected(local_error(cycle.error()));
  return std::move(*cycle);
}

// Takes the end of the file: at 100,000 bytes it starts at 67,232, so the sample may begin in the
// middle of a line. A file within the limit is read from the start.
std::expected<Sample, RpcError> local_sample(const std::string& path) {
  auto fd = open_regular(path);
  if (!fd) return std::unexpected(local_error(fd.error()));
  auto size = size_of(fd->get());
  if (!size) return std::unexpected(local_error(size.error()));
  const std::uint64_t start = *size > kSampleBytes ? *size - kSampleBytes : 0;
  auto bytes = local_read(fd->get(), start, std::min(*size, kSampleBytes));
  if (!bytes) return std::unexpected(local_error(bytes.error()));
  return Sample{*size, std::move(*bytes)};
}

}  // namespace tarno::core::logs::reader
