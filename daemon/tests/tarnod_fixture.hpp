#pragma once
// What the end-to-end tests of tarnod share: a test directory with a data
// directory and a home of its own, and the daemon started on them. The
// build names the tarnod to start in TARNOD_PATH.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace tarno::daemon::testing {

using namespace std::chrono_literals;
using tarno::testing::Daemon;
using tarno::testing::DaemonOptions;

class TarnodTest : public ::testing::Test {
 protected:
  DaemonOptions options(std::filesystem::path data_dir = {}) const {
    return {TARNOD_PATH, data_dir.empty() ? data() : data_dir, dir.path(), {}};
  }
  std::filesystem::path data() const { return dir / "data"; }

  // The daemon on the test's data directory; fails the test when it does not start.
  std::optional<Daemon> start() {
    auto daemon = Daemon::start(options());
    EXPECT_TRUE(daemon) << daemon.error();
    if (!daemon) return std::nullopt;
    return std::move(*daemon);
  }

  // `n` connections, each with an events.wait that waits for the next change.
  void park_in_events_wait(const Daemon& daemon, int n, std::vector<tarno::testing::ControlClient>& parked) {
    const std::string& token = daemon.admin_token();
    auto hello = daemon.call("hello");
    ASSERT_TRUE(hello);
    const auto instance = (*hello)["result"]["instance_id"];
    auto now = daemon.call("events.wait", nlohmann::json{{"instance_id", "other"}});
    ASSERT_TRUE(now);
    park_ = {{"instance_id", instance}, {"revision", (*now)["result"]["revision"]}};
    parked_at_.clear();
    for (int i = 0; i < n; ++i) {
      auto c = daemon.connect();
      ASSERT_TRUE(c);
      parked_at_.push_back(std::chrono::steady_clock::now());
      ASSERT_TRUE(c->send_request(i, "events.wait", park_, &token));
      parked.push_back(std::move(*c));
    }
  }

  // Parks again each of those waits that has been answered. While the waits
  // are still being let in, another request may hold the permit that the
  // last of them needed, and that wait is refused; a change since the
  // parking ends them all.
  void keep_parked(const Daemon& daemon, std::vector<tarno::testing::ControlClient>& parked) {
    for (std::size_t i = 0; i < parked.size(); ++i) {
      pollfd answered{parked[i].fd(), POLLIN, 0};
      if (::poll(&answered, 1, 0) <= 0) continue;
      auto answer = parked[i].read_response();
      if (!answer) continue;
      if (answer->contains("result")) park_["revision"] = (*answer)["result"]["revision"];
      parked_at_[i] = std::chrono::steady_clock::now();
      EXPECT_TRUE(parked[i].send_request(i, "events.wait", park_, &daemon.admin_token()));
    }
  }

  // An events.wait that nothing ends returns by itself after this long.
  static constexpr auto kWaitEndsItself = std::chrono::seconds(20);
  // The first moment at which a wait parked by the two above may end by
  // itself: each began no earlier than its request was sent.
  std::chrono::steady_clock::time_point first_own_end() const {
    auto first = std::chrono::steady_clock::time_point::max();
    for (const auto& at : parked_at_) first = std::min(first, at + kWaitEndsItself);
    return first;
  }

  tarno::testing::ProgramRun run(std::vector<std::string> args) const {
    return tarno::testing::run_program(options(), args);
  }

  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  static bool is_socket(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  tarno::testing::TempDir dir;
  nlohmann::json park_;                                           // the parked waits' params
  std::vector<std::chrono::steady_clock::time_point> parked_at_;  // when each was last sent
};

inline constexpr std::string_view kInUse =
    "The data directory is in use by another Tarno instance or an older core service. End active resources and "
    "stop the service in the old version first.";

}  // namespace tarno::daemon::testing
