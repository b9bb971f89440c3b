#include "tarno/platform/descriptors.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace {

namespace platform = tarno::platform;

// This test program is a process of its own: it may move its own limit.
TEST(DescriptorLimit, SoftLimitGoesUpToTheHardOneAndNeverDown) {
  rlimit start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
  if (start.rlim_max == RLIM_INFINITY || start.rlim_max < 128) GTEST_SKIP() << "no finite hard limit to raise to";
  rlimit lowered = start;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = platform::raise_descriptor_limit();
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(raised->soft, start.rlim_max);
  EXPECT_EQ(raised->hard, start.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, start.rlim_max);

  // Already at the hard limit: nothing changes.
  auto again = platform::raise_descriptor_limit();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->soft, start.rlim_max);
  EXPECT_EQ(again->hard, start.rlim_max);
}

}  // namespace
