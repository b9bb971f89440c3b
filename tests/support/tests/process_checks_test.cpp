// The process checks every test program and the test builds' tarnod carry:
// a descriptor closed twice, or an exception that escapes a task, ends the
// process, with a report where the run collects them; other failing closes
// are left to their callers.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "tarno/kernel/runtime.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

void report_to(const char* report_dir) {
  if (report_dir)
    ::setenv("TARNO_CHECK_REPORT_DIR", report_dir, 1);
  else
    ::unsetenv("TARNO_CHECK_REPORT_DIR");
}

[[noreturn]] void close_twice(const char* report_dir) {
  report_to(report_dir);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) ::_exit(2);
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(fds[1]);
  ::_exit(0);
}

// A handler on a worker that throws, as one does when a task's completion
// is lost; the next handler on that worker ends the process quietly, so a
// worker that survives the throw fails the case instead of hanging it.
[[noreturn]] void escape_a_task(const char* report_dir) {
  report_to(report_dir);
  tarno::kernel::Runtime runtime{tarno::kernel::Runtime::Options{.workers = 2}};
  boost::asio::post(runtime.context(), [] { throw std::runtime_error("planted"); });
  boost::asio::post(runtime.context(), [] { ::_exit(0); });
  for (;;) ::pause();
}

struct Check {
  const char* name;
  std::function<void(const char*)> fail;
  const char* message;  // what the process ends with
  const char* report;   // its report's file name, up to the pid
};

const Check kChecks[] = {
    {"close", close_twice, "close check: close\\([0-9]+\\) in process [0-9]+ failed with EBADF", "close-check."},
    {"escape", escape_a_task,
     "escape check: an exception escaped a task in process [0-9]+: std::runtime_error: planted", "escape-check."},
};

TEST(ProcessChecksDeathTest, EachEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& check : kChecks) {
    SCOPED_TRACE(check.name);
    EXPECT_DEATH(check.fail(nullptr), check.message);
  }
}

TEST(ProcessChecksDeathTest, EachLeavesItsReportWhereTheRunCollectsThem) {
  // Forked where it stands, so that the child writes where this looks.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const auto& check : kChecks) {
    SCOPED_TRACE(check.name);
    tarno::testing::TempDir dir;
    const std::string reports = dir.path().string();
    EXPECT_DEATH(check.fail(reports.c_str()), check.message);
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      ++found;
      EXPECT_EQ(entry.path().filename().string().rfind(check.report, 0), 0u) << entry.path();
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_TRUE(std::regex_search(text.str(), std::regex(check.message))) << text.str();
    }
    EXPECT_EQ(found, 1);
  }
}

TEST(CloseCheck, OtherClosesAreTheCallers) {
  // Descriptors 0 to 2 and -1 are closed on purpose, or by mistake that
  // closes nothing of anyone's.
  errno = 0;
  EXPECT_EQ(::close(-1), -1);
  EXPECT_EQ(errno, EBADF);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(::close(fds[0]), 0);
  EXPECT_EQ(::close(fds[1]), 0);
}

}  // namespace
