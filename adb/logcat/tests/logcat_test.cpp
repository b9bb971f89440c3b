#include "keldaron/logcat/logcat.hpp"

#include <gtest/gtest.h>

namespace keldaron::logcat {
namespace {

TEST(Logcat, AThreadtimeLine) {
  const std::string line = "12-31 23:59:59.123  1234  5678 I ActivityManager  : Start proc";
  auto e = parse_threadtime(line);
  EXPECT_EQ(e.raw, line);
  EXPECT_EQ(e.timestamp, "12-31 23:59:59.123");
  EXPECT_EQ(e.pid, 1234u);
  EXPECT_EQ(e.tid, 5678u);
  EXPECT_EQ(e.priority, LogPriority::Info);
  EXPECT_EQ(e.tag, "ActivityManager");
  EXPECT_EQ(e.message, "Start proc");
}

TEST(Logcat, Fields) {
  EXPECT_EQ(parse_threadtime("01-01 00:00:00.000 1 2 D My Tag : x").tag, "My Tag");
  auto split = parse_threadtime("01-01 t 1 2 W a:b: c");
  EXPECT_EQ(split.tag, "a");
  EXPECT_EQ(split.message, "b: c");
  EXPECT_EQ(parse_threadtime("01-01 t +42 2 E t: m").pid, 42u);
  EXPECT_EQ(parse_threadtime("01-01 t 1 2 A t: m").priority, LogPriority::Fatal);
  for (std::string p : {"i", "II"}) {
    auto e = parse_threadtime("01-01 t 1 2 " + p + " t: m");
    EXPECT_EQ(e.priority, LogPriority::Unknown) << p;
    EXPECT_EQ(e.tag, "t") << p;
  }
  EXPECT_EQ(parse_threadtime("01-01 t 1 2 V t: ends  \r").message, "ends  \r");
  EXPECT_EQ(parse_threadtime("01-01\xC2\xA0t 1 2 V t: m").timestamp, "01-01 t");
}

TEST(Logcat, UnparsedLines) {
  for (std::string line : {"", "   ", "01-01 t 1 2 I", "2024-12-31 t 1 2 I t: m", "01/01 t 1 2 I t: m",
                           "01-01 t -1 2 I t: m", "01-01 t 4294967296 2 I t: m", "01-01 t 12a 2 I t: m",
                           "01-01 t + 2 I t: m", "01-01 t 1 2 I no colon", "01-01 t 1 2 I  : empty tag"}) {
    auto e = parse_threadtime(line);
    EXPECT_EQ(e.raw, line);
    EXPECT_EQ(e.message, line);
    EXPECT_EQ(e.priority, LogPriority::Unknown);
    EXPECT_FALSE(e.timestamp || e.pid || e.tid || e.tag) << line;
  }
  EXPECT_EQ(parse_threadtime("01-01 t 4294967295 2 I t: m").pid, 4294967295u);
}

TEST(Logcat, TakeField) {
  auto f = take_field("  ab cd");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, "ab");
  EXPECT_EQ(f->second, " cd");
  EXPECT_FALSE(take_field("ab"));
  EXPECT_FALSE(take_field("   "));
}

}  // namespace
}  // namespace keldaron::logcat
