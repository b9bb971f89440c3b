#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "tarno/daemon/entry.hpp"
#include "tarno/testing/temp_dir.hpp"

using tarno::daemon::Command;
using tarno::daemon::parse_command_line;

namespace {

TEST(CommandLine, TwoUsesAndUsage) {
  using Args = std::vector<std::string_view>;
  EXPECT_EQ(*parse_command_line(Args{}), Command::serve);
  EXPECT_EQ(*parse_command_line(Args{"--clear-local-data"}), Command::clear_local_data);
  for (const Args& bad : {Args{"--help"}, Args{""}, Args{"--clear-local-data", "extra"}, Args{"--clear-local-data="},
                          Args{std::string_view("--clear-local-data\0", 19)}}) {
    auto r = parse_command_line(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(), "Error: Usage: tarnod [--clear-local-data]\n");
  }
}

TEST(LockDirectory, SecondLockFailsWithTheInUseMessage) {
  tarno::testing::TempDir tmp;
  auto dir = tmp / "a" / "b";
  auto first = tarno::daemon::lock_directory(dir);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto second = tarno::daemon::lock_directory(dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "The data directory is in use by another Tarno instance or an older core service. End active resources "
            "and stop the service in the old version first.");
  EXPECT_EQ(second.error().causes().size(), 1u);
  first->reset();
  EXPECT_TRUE(tarno::daemon::lock_directory(dir));
}

}  // namespace
