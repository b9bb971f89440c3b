#pragma once
// Files of /proc read while their process may end.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarno::testing {

// The whole of a /proc file, or what could be read before its process went
// (empty when it was gone already). A std::istreambuf_iterator would throw at
// the read error (ESRCH) of a process that exits while it is read, and any
// process of the machine can.
inline std::string proc_text(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The resident set of a process in bytes (VmRSS of its status file); 0 when
// it is gone.
inline std::uint64_t resident_bytes(pid_t pid) {
  const std::string status = proc_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

}  // namespace tarno::testing
