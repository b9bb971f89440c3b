#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/core/metrics/metrics.hpp"

namespace {

using tarno::core::metrics::Metrics;

TEST(Metrics, EmptyReport) {
  Metrics m;
  EXPECT_EQ(m.snapshot(), nlohmann::json::parse(
                              R"({"ipc_request_bytes":0,"ipc_response_bytes":0,"rpc":{},"window_per_method":256})"));
}

TEST(Metrics, InvalidNamesAreRecordedAsInvalid) {
  Metrics m;
  for (std::string name :
       {std::string(65, 'a'), std::string("Hosts.list"), std::string("hosts2"), std::string("a-b"), std::string("é")})
    m.record(name, 10);
  m.record(std::string(64, 'a'), 10);
  m.record("", 10);
  const auto rpc = m.snapshot()["rpc"];
  EXPECT_EQ(rpc["invalid"]["samples"], 5);
  EXPECT_EQ(rpc[std::string(64, 'a')]["samples"], 1);
  EXPECT_EQ(rpc[""]["samples"], 1);
  EXPECT_EQ(rpc.size(), 3u);
}

TEST(Metrics, AtMostSixtyFourNames) {
  Metrics m;
  for (int i = 0; i < 64; ++i) m.record("name." + std::string(1, char('a' + i % 26)) + std::string(i / 26 + 1, '_'), 1);
  ASSERT_EQ(m.snapshot()["rpc"].size(), 64u);
  m.record("one.more", 1);
  m.record("name.a_", 2);
  const auto rpc = m.snapshot()["rpc"];
  EXPECT_EQ(rpc.size(), 64u);
  EXPECT_FALSE(rpc.contains("one.more"));
  EXPECT_EQ(rpc["name.a_"]["samples"], 2);
}

TEST(Metrics, WindowKeepsTheLatest256) {
  Metrics m;
  for (std::uint64_t i = 1; i <= 300; ++i) m.record("x", i * 1000);
  const auto x = m.snapshot()["rpc"]["x"];
  EXPECT_EQ(x["samples"], 256);
  // Samples 45..300 ms remain: the 44 oldest are gone.
  EXPECT_EQ(x["p50_ms"], 172.0);
  EXPECT_EQ(x["p99_ms"], 298.0);
}

TEST(Metrics, Percentiles) {
  Metrics one;
  one.record("a", 1500);
  const auto a = one.snapshot()["rpc"]["a"];
  for (const char* p : {"p50_ms", "p95_ms", "p99_ms"}) EXPECT_EQ(a[p], 1.5);

  Metrics hundred;
  for (std::uint64_t us = 100'000; us >= 1000; us -= 1000) hundred.record("b", us);
  const auto b = hundred.snapshot()["rpc"]["b"];
  EXPECT_EQ(b["samples"], 100);
  EXPECT_EQ(b["p50_ms"], 50.0);
  EXPECT_EQ(b["p95_ms"], 95.0);
  EXPECT_EQ(b["p99_ms"], 99.0);
}

TEST(Metrics, CountersAndConcurrentRecording) {
  Metrics m;
  m.ipc_request_bytes += 10;
  m.ipc_response_bytes += 7;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) m.record("shared", 5);
    });
  // Threads that meet a name first at the same time make one window of it.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 20; ++i) m.record("new." + std::string(1, char('a' + (i + t) % 10)), 1);
    });
  for (auto& t : threads) t.join();
  const auto report = m.snapshot();
  EXPECT_EQ(report["rpc"]["shared"]["samples"], 256);
  EXPECT_EQ(report["rpc"].size(), 11u);
  for (char c = 'a'; c < 'a' + 10; ++c) EXPECT_EQ(report["rpc"]["new." + std::string(1, c)]["samples"], 8) << c;
  EXPECT_EQ(report["ipc_request_bytes"], 10);
  EXPECT_EQ(report["ipc_response_bytes"], 7);
}

TEST(Metrics, Micros) {
  using namespace std::chrono;
  EXPECT_EQ(tarno::core::metrics::micros(nanoseconds(1999)), 1u);
  EXPECT_EQ(tarno::core::metrics::micros(seconds(2)), 2'000'000u);
  EXPECT_EQ(tarno::core::metrics::micros(nanoseconds(-5)), 0u);
}

}  // namespace
