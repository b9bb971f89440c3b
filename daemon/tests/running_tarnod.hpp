#pragma once
// The end-to-end fixture of tests that keep one tarnod running on their data
// directory, stop and start it again, and make admin calls on it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon_calls.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {

// One tarnod on the test's data directory for the whole test, stopped and
// started again where the test asks, with the admin calls on it.
class RunningTarnodTest : public TarnodTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    launch();
  }
  ~RunningTarnodTest() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }
  void launch() {
    auto started = Daemon::start(options());
    ASSERT_TRUE(started) << started.error();
    daemon.emplace(std::move(*started));
  }
  void stop() {
    ASSERT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    daemon.reset();
  }
  void restart() {
    stop();
    launch();
  }
  nlohmann::json answer(std::string_view method, const nlohmann::json& params = nlohmann::json::object()) {
    return testing::answer(*daemon, method, params);
  }
  nlohmann::json result(std::string_view method, const nlohmann::json& params = nlohmann::json::object()) {
    return testing::result(*daemon, method, params);
  }

  std::optional<Daemon> daemon;
};

// What a shell command prints on its standard output (the sqlite3 CLI here).
inline std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "<popen failed>";
  char chunk[512];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

}  // namespace tarno::daemon::testing
