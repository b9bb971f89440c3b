#include "tarno/core/cloud/schedule.hpp"

namespace tarno::core::cloud {

namespace {
constexpr auto kAway = std::chrono::seconds(60);
}

bool Schedule::activity(Time now, bool foreground, bool recovered) {
  if (!foreground) {
    if (background_since) return false;
    background_since = now;
    return true;
  }
  const bool came_back = background_since.has_value();
  const bool long_away = came_back && now - *background_since >= kAway;
  background_since.reset();
  const bool stale = !last_success || now - *last_success > kAway;
  if ((long_away && stale) || recovered) {
    foreground_request = now;
    next.reset();
  } else {
    if (next && *next > now + kAway) next = now + kAway;
    if (backoff > kAway) backoff = kAway;
  }
  return came_back || recovered;
}

}  // namespace tarno::core::cloud
