// Linked into every test program and into the test builds' tarnod: an
// exception that escapes a task on the runtime's workers ends the process.
//
// Such an exception means a completion handler was dropped on the way: what
// awaited it never resumes. A release build's worker prints it and goes on
// (the runtime finds no check there); here it fails the run.
#include <unistd.h>

#include <cstdio>

#include "report.hpp"

extern "C" [[noreturn]] void tarno_task_escape_check(const char* what) noexcept {
  char text[1024];
  const int n = std::snprintf(text, sizeof text,
                              "escape check: an exception escaped a task in process %d: %s (a completion handler "
                              "was dropped: whatever awaited it never resumes)\n",
                              static_cast<int>(::getpid()), what);
  std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (size >= sizeof text) size = sizeof text - 1;
  tarno::testing::checks::report_and_abort("escape-check", text, size);
}
