/*
 * Checks CPU tick counts, both parsed from fixed text and read from the running machine, and the
 * opening of a path's folder through xdg-open. The tests of reveal point PATH at a temporary
 * directory, so the program that gets run is either missing or a small script written by the test.
 * What the script records or returns then shows how it was called and how its failure is reported.
 */
#include "tarno/platform/host.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tarno/testing/temp_dir.hpp"

namespace tarno::platform {
namespace {

namespace fs = std::filesystem;

TEST(ParseCpuTicks, FoldsLinuxClassesIntoTheFourMacOSOnes) {
  struct Case {
    const char* text;
    std::optional<CpuTicks> expected;
  };
  // In the first case system is 300 + 6 + 7 = 313 and idle is 4000 + 50 = 4050; steal and the
  // guest columns are left out. The line must be the first one and needs at least four numbers.
  // 18446744073709551615 is the largest 64-bit value, so one more is refused rather than wrapped.
  const Case cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"cpu  100 20 300 4000 50 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8 9 10\n",
       CpuTicks{.user = 100, .system = 313, .idle = 4050, .nice = 20}},
      {"cpu 1 2 3 4", CpuTicks{.user = 1, .system = 3, .idle = 4, .nice = 2}},
      {"cpu  18446744073709551615 0 0 0", CpuTicks{.user = 18446744073709551615u}},
      {"cpu0 1 2 3 4 5 6 7\n", std::nullopt},
      {"intr 1 2 3 4\ncpu 1 2 3 4\n", std::nullopt},
      {"cpu 1 2 3\n", std::nullopt},
      {"cpu 1 2 -3 4\n", std::nullopt},
      {"cpu 1 2 3x 4\n", std::nullopt},
      {"cpu 18446744073709551616 2 3 4\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_cpu_ticks(c.text), c.expected);
  }
}

TEST(CpuTicks, ReadsThisMachineAndOnlyGrows) {
  auto first = cpu_ticks();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GT(first->user + first->system + first->idle + first->nice, 0u);
  // volatile keeps the compiler from removing the loop, which gives the counters time to move.
  // They may still be equal afterwards, hence the comparisons with GE.
  volatile std::uint64_t spin = 0;
  for (int i = 0; i < 20'000'000; ++i) spin = spin + i;
  auto second = cpu_ticks();
  ASSERT_TRUE(second);
  EXPECT_GE(second->user, first->user);
  EXPECT_GE(second->system, first->system);
  EXPECT_GE(second->idle, first->idle);
  EXPECT_GE(second->nice, first->nice);
}

class Reveal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because the setenv below may invalidate the pointer from getenv.
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    fs::create_directory(temp / "bin");
    ::setenv("PATH", (temp / "bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // The body may use only shell built-ins or absolute paths, since PATH holds nothing but the
  // temporary bin directory while it runs.
  void install_opener(const std::string& body) {
    const auto script = temp / "bin/xdg-open";
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  testing::TempDir temp;
  std::string old_path_;
};

TEST_F(Reveal, WithoutXdgOpenIsUnsupported) {
  auto revealed = reveal(temp / "file");
  ASSERT_FALSE(revealed);
  EXPECT_EQ(revealed.error(), std::errc::not_supported);
}

TEST_F(Reveal, OpensTheFolderThatHoldsThePath) {
  // The script writes its argument count and first argument, so the expected text means exactly
  // one argument, the parent folder. Reading the file straight after the call also requires that
  // reveal waits for the script to finish.
  install_opener("printf '%s|%s' \"$#\" \"$1\" > \"" + (temp / "args").string() + "\"");
  fs::create_directories(temp / "docs");
  ASSERT_TRUE(reveal(temp / "docs/report.csv"));
  std::ifstream in(temp / "args");
  const std::string args{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(args, "1|" + (temp / "docs").string());
}

TEST_F(Reveal, AFailingOpenerIsAnError) {
  // The script's own exit status of 3 is not passed on; the caller sees a general I/O error.
  install_opener("echo 'no handler' >&2; exit 3");
  auto revealed = reveal(temp / "file");
  ASSERT_FALSE(revealed);
  EXPECT_EQ(revealed.error(), std::errc::io_error);
}

}  // namespace
}  // namespace tarno::platform
