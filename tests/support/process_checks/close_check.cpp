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
// library's.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "report.hpp"

namespace {

using Close = int (*)(int);

Close next_close() {
  static Close next = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "close"));
  return next;
}

[[noreturn]] void report_double_close(int fd) {
  char text[256];
  const int n = std::snprintf(text, sizeof text,
                              "close check: close(%d) in process %d failed with EBADF: the descriptor was closed "
                              "already (closed twice?)\n",
                              fd, static_cast<int>(::getpid()));
  tarno::testing::checks::report_and_abort("close-check", text, n > 0 ? static_cast<std::size_t>(n) : 0);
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
