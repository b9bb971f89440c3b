#pragma once
// A wait for a condition that other threads or processes make true.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace tarno::testing {

// How much longer than on an idle machine a wait may take: the factor in
// TARNO_TEST_TIME_SCALE when set, otherwise one plus the machine's load per
// core (at most 4), so that a test beside a busy build still finds what it
// waits for. Only deadlines scale; what a test waits for stays the same.
inline double time_scale() {
  static const double scale = [] {
    if (const char* given = std::getenv("TARNO_TEST_TIME_SCALE")) {
      try {
        return std::max(1.0, std::stod(given));
      } catch (...) {
        return 1.0;
      }
    }
    double load = 0;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (::getloadavg(&load, 1) != 1) return 1.0;
    return std::clamp(1.0 + load / cores, 1.0, 4.0);
  }();
  return scale;
}

// A deadline for a wait, stretched by time_scale().
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      std::chrono::duration<double, std::milli>(limit).count() * time_scale()));
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Waits for `condition` with no deadline of its own: for what only the code
// under test can make true, however slowly a busy machine runs it, the test
// entry's own time-out is the bound. Once the wait has lasted `quiet`
// (stretched by time_scale()), it says on stderr what it waits for and how
// things stand, from `describe`, so that an entry that times out shows why.
inline void until(const std::function<bool()>& condition, const std::function<std::string()>& describe,
                  std::chrono::milliseconds quiet = std::chrono::seconds(20)) {
  const auto said_at = std::chrono::steady_clock::now() + scaled(quiet);
  bool said = false;
  while (!condition()) {
    if (!said && std::chrono::steady_clock::now() >= said_at) {
      std::fprintf(stderr, "still waiting: %s\n", describe().c_str());
      said = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tarno::testing
