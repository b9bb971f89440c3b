#pragma once
// Writes bytes to a new file and syncs it, as a pull lands a file, with no
// transfer at all: what a pull that is on disk before it is reported done
// cannot beat, where `adb pull` leaves its file in the page cache.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace tarno::bench {

// `bytes` written `times` over, in pieces of 1 MiB whose writeback starts
// as each is written.
inline bool write_durably(const std::filesystem::path& path, std::string_view bytes, std::size_t times = 1) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  off_t at = 0;
  for (std::size_t round = 0; ok && round < times; ++round) {
    for (std::size_t from = 0; ok && from < bytes.size(); from += 1u << 20) {
      const auto n = std::min<std::size_t>(1u << 20, bytes.size() - from);
      ok = ::write(fd, bytes.data() + from, n) == static_cast<ssize_t>(n);
      ::sync_file_range(fd, at, static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
      at += static_cast<off_t>(n);
    }
  }
  ok = ok && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace tarno::bench
