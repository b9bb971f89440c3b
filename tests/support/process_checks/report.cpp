#include "report.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tarno::testing::checks {

namespace {

void write_all(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void report_and_abort(const char* kind, const char* text, std::size_t size) {
  // One report a process: another thread that fails a check meanwhile waits
  // here for the abort, so that the reports do not interleave.
  static std::atomic_flag reporting;
  if (reporting.test_and_set())
    for (;;) ::pause();
  void* frames[64];
  const int depth = ::backtrace(frames, 64);
  write_all(STDERR_FILENO, text, size);
  ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
  if (const char* dir = std::getenv("TARNO_CHECK_REPORT_DIR"); dir != nullptr && *dir != '\0') {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%s.%d", dir, kind, static_cast<int>(::getpid()));
    const int out = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (out >= 0) {
      write_all(out, text, size);
      ::backtrace_symbols_fd(frames, depth, out);
      ::close(out);
    }
  }
  std::abort();
}

}  // namespace tarno::testing::checks
