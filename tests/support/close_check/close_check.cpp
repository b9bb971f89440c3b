// Linked into every test program and into the test builds' tarnod: a close()
// that fails with EBADF on a descriptor above 2 ends the process.
//
// Such a close is the visible half of a descriptor closed twice. The other
// half, where the number was handed to another thread in between, closes
// that thread's file (a socket just accepted, the store's database) without
// a word; every run that shows the EBADF is one that could have done that.
//
// Defined in the executable, this close() takes the place of the C
// library's for the executable and every library it loads (libssh's own
// closes included), and calls the next one in line: a sanitizer's, or the C
// library's. When TARNO_CLOSE_CHECK_DIR is set, the report is also left
// there in a file of its own, so that the test run fails on it even when
// the process that wrote it was stopped without anyone looking at how.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Close = int (*)(int);

Close next_close() {
  static Close next = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "close"));
  return next;
}

void write_all(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void report_double_close(int fd) {
  char text[256];
  const int n = std::snprintf(text, sizeof text,
                              "close check: close(%d) in process %d failed with EBADF: the descriptor was closed "
                              "already (closed twice?)\n",
                              fd, static_cast<int>(::getpid()));
  const std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0;
  void* frames[64];
  const int depth = ::backtrace(frames, 64);
  write_all(STDERR_FILENO, text, size);
  ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
  if (const char* dir = std::getenv("TARNO_CLOSE_CHECK_DIR"); dir != nullptr && *dir != '\0') {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/close-check.%d", dir, static_cast<int>(::getpid()));
    const int out = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (out >= 0) {
      write_all(out, text, size);
      ::backtrace_symbols_fd(frames, depth, out);
      next_close()(out);
    }
  }
  std::abort();
}

}  // namespace

extern "C" int close(int fd) {
  Close next = next_close();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int rc = next(fd);
  if (rc != 0 && errno == EBADF && fd > 2) report_double_close(fd);
  return rc;
}
