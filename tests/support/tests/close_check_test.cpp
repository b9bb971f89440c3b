// The close check every test program and the test builds' tarnod carry: a
// descriptor closed twice ends the process, with a report where the run
// collects them; other failing closes are left to their callers.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tarno/testing/temp_dir.hpp"

namespace {

[[noreturn]] void close_twice(const char* report_dir) {
  if (report_dir)
    ::setenv("TARNO_CLOSE_CHECK_DIR", report_dir, 1);
  else
    ::unsetenv("TARNO_CLOSE_CHECK_DIR");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) ::_exit(2);
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(fds[1]);
  ::_exit(0);
}

TEST(CloseCheckDeathTest, ADescriptorClosedTwiceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(close_twice(nullptr), "close check: close\\([0-9]+\\) in process [0-9]+ failed with EBADF");
}

TEST(CloseCheckDeathTest, TheReportIsLeftWhereTheRunCollectsThem) {
  // Forked where it stands, so that the child writes where this looks.
  GTEST_FLAG_SET(death_test_style, "fast");
  tarno::testing::TempDir dir;
  const std::string reports = dir.path().string();
  EXPECT_DEATH(close_twice(reports.c_str()), "closed twice");
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind("close-check.", 0) != 0) continue;
    ++found;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("failed with EBADF"), std::string::npos) << text.str();
  }
  EXPECT_EQ(found, 1);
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
