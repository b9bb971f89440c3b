#pragma once
// Admin requests to a running tarnod as the end-to-end tests make them.
#include <gtest/gtest.h>

#include <string_view>

#include <nlohmann/json.hpp>

#include "tarno/testing/daemon_process.hpp"

namespace tarno::daemon::testing {

// The whole answer; a daemon that cannot be reached fails the test.
inline nlohmann::json answer(const tarno::testing::Daemon& daemon, std::string_view method,
                             const nlohmann::json& params, tarno::testing::Millis timeout = std::chrono::seconds(30)) {
  auto got = daemon.call(method, params, timeout);
  EXPECT_TRUE(got) << method << ": " << (got ? "" : got.error().message);
  return got ? *got : nlohmann::json();
}

// The result; an error answer fails the test.
inline nlohmann::json result(const tarno::testing::Daemon& daemon, std::string_view method,
                             const nlohmann::json& params, tarno::testing::Millis timeout = std::chrono::seconds(30)) {
  const nlohmann::json got = answer(daemon, method, params, timeout);
  EXPECT_TRUE(got.contains("result")) << method << ": " << got.dump();
  return got.value("result", nlohmann::json());
}

}  // namespace tarno::daemon::testing
