/*
 * Works out when the next run is due from a few time points: the first run, the last success, a
 * retry after failure, a wake and a return to the foreground. due() only reads them, started()
 * uses up the wake and the foreground request, and finish() records the result. wake() and
 * activity() move the due time between runs.
 */
#include "tarno/core/cloud/schedule.hpp"

#include <algorithm>
#include <random>

namespace tarno::core::cloud {

namespace {

using std::chrono::seconds;
constexpr auto kAway = seconds(60);
constexpr auto kForegroundRhythm = seconds(60);
constexpr auto kFirstBackoff = seconds(5);
constexpr auto kWakeDelay = std::chrono::milliseconds(250);

// Durations compare in whole seconds: 59.9 s is less than a minute.
bool at_least(Schedule::Duration d, seconds bound) { return std::chrono::duration_cast<seconds>(d) >= bound; }

}  // namespace

Schedule Schedule::starting(Time now) {
  std::random_device device;
  std::uniform_int_distribution<int> first(2, 6);
  std::uniform_int_distribution<int> rhythm(3540, 3600);
  Schedule out;
  out.background_since = now;
  out.first_run = now + seconds(first(device));
  out.period = seconds(rhythm(device));
  return out;
}

Schedule::Time Schedule::due() const {
  // A pending retry overrides everything below, so a wake cannot cut a backoff short. activity()
  // gets past it by clearing or capping next itself.
  if (next) return *next;
  Time base = first_run;
  if (last_success) base = *last_success + (background_since ? period : Duration(kForegroundRhythm));
  if (foreground_request) base = std::min(base, *foreground_request);
  if (wake_deadline) base = std::min(base, *wake_deadline);
  return base;
}

void Schedule::finish(Time now, bool success) {
  if (success) {
    last_success = now;
    next.reset();
    foreground_request.reset();
    return;
  }
  // A set next means the run before failed too, so the delay doubles: 5, 10, 20, 40, then 60 s at
  // the foreground cap. Once next is cleared, the old backoff is ignored and the count restarts at
  // 5 s.
  const Duration delay = next ? 2 * backoff : Duration(kFirstBackoff);
  const Duration cap = background_since ? period : Duration(kForegroundRhythm);
  backoff = std::min(delay, cap);
  next = now + backoff;
}

bool Schedule::wake(Time now) {
  if (wake_deadline) return false;
  wake_deadline = now + kWakeDelay;
  return true;
}

void Schedule::started() {
  wake_deadline.reset();
  foreground_request.reset();
}

bool Schedule::activity(Time now, bool foreground, bool recovered) {
  if (!foreground) {
    if (background_since) return false;
    background_since = now;
    return true;
  }
  const std::optional<Time> away_since = background_since;
  background_since.reset();
  const bool long_away = away_since && at_least(now - *away_since, kAway);
  const bool stale = !last_success || at_least(now - *last_success, kAway);
  if (recovered || (long_away && stale)) {
    foreground_request = now;
    next.reset();
  } else if (next) {
    // A retry planned at the long background cap is pulled in to at most 60 s from now.
    next = std::min(*next, now + kAway);
    backoff = std::min(backoff, Duration(kAway));
  }
  return away_since ? true : recovered;
}

}  // namespace tarno::core::cloud
