// The sync schedule on a clock of the test's own: the first run, the
// rhythm in the foreground and the background, the back-off after
// failures in a row, wakes that coalesce and the activity reports.
#include <gtest/gtest.h>

#include "tarno/core/cloud/schedule.hpp"

namespace tarno::core::cloud {
namespace {

using namespace std::chrono_literals;
using Time = Schedule::Time;

const Time kStart = Time() + 1000h;

TEST(CloudSchedule, FirstRunAndPeriodAreDrawnInTheirRanges) {
  for (int i = 0; i < 50; ++i) {
    const Schedule s = Schedule::starting(kStart);
    EXPECT_GE(s.first_run - kStart, 2s);
    EXPECT_LE(s.first_run - kStart, 6s);
    EXPECT_GE(s.period, 3540s);
    EXPECT_LE(s.period, 3600s);
    EXPECT_EQ(s.due(), s.first_run);
    EXPECT_EQ(s.background_since, kStart);
  }
}

TEST(CloudSchedule, FailuresInARowBackOffAndASuccessStartsAgain) {
  Schedule s = Schedule::starting(kStart);
  EXPECT_TRUE(s.activity(kStart, true, false));
  Time now = kStart + 10s;
  for (auto expected : {5s, 10s, 20s, 40s, 60s, 60s}) {
    s.finish(now, false);
    EXPECT_EQ(s.due() - now, expected);
    now = s.due();
  }
  s.finish(now, true);
  EXPECT_EQ(s.due(), now + 60s);
  s.finish(now, false);
  EXPECT_EQ(s.due() - now, 5s);
}

TEST(CloudSchedule, TheBackgroundBacksOffUpToThePeriod) {
  Schedule s = Schedule::starting(kStart);
  Time now = kStart;
  Schedule::Duration last{};
  for (int i = 0; i < 14; ++i) {
    s.finish(now, false);
    last = s.due() - now;
    now = s.due();
  }
  EXPECT_EQ(last, s.period);
  s.finish(now, true);
  EXPECT_EQ(s.due(), now + s.period);
}

TEST(CloudSchedule, WakesCoalesceAndNeverBeatTheBackOff) {
  Schedule s = Schedule::starting(kStart);
  s.activity(kStart, true, false);
  s.finish(kStart, true);
  EXPECT_TRUE(s.wake(kStart + 1s));
  EXPECT_FALSE(s.wake(kStart + 1100ms));
  EXPECT_EQ(s.due(), kStart + 1250ms);
  s.started();
  EXPECT_EQ(s.due(), kStart + 60s);
  s.finish(kStart + 2s, false);
  EXPECT_TRUE(s.wake(kStart + 3s));
  EXPECT_EQ(s.due(), kStart + 7s);
}

TEST(CloudSchedule, ActivityReports) {
  Schedule s = Schedule::starting(kStart);
  // Back in the foreground after a minute away with no success yet: at once.
  EXPECT_TRUE(s.activity(kStart + 60s, true, false));
  EXPECT_EQ(s.foreground_request, kStart + 60s);
  s.started();
  s.finish(kStart + 61s, true);
  // Already in the foreground: the answer is `recovered`.
  EXPECT_FALSE(s.activity(kStart + 62s, true, false));
  EXPECT_TRUE(s.activity(kStart + 62s, true, true));
  EXPECT_EQ(s.due(), kStart + 62s);
  s.started();
  s.finish(kStart + 63s, true);
  // Going away is reported once.
  EXPECT_TRUE(s.activity(kStart + 64s, false, false));
  EXPECT_FALSE(s.activity(kStart + 65s, false, false));
  EXPECT_EQ(s.due(), kStart + 63s + s.period);
  // 59.9 s away counts as less than a minute: a back-off is only cut.
  for (int i = 0; i < 8; ++i) s.finish(kStart + 66s, false);
  EXPECT_GT(s.due(), kStart + 66s + 60s);
  EXPECT_TRUE(s.activity(kStart + 64s + 59900ms, true, false));
  EXPECT_EQ(s.due(), kStart + 64s + 59900ms + 60s);
  EXPECT_EQ(s.backoff, 60s);
}

}  // namespace
}  // namespace tarno::core::cloud
