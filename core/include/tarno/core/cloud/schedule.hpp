#pragma once
// The attempt schedule of the sync loop: when the next run is due, the
// back-off after failures, wakes that coalesce, and what the GUI's
// foreground state does to it. Every instant comes from the caller, so
// that tests can drive it with a clock of their own.
#include <chrono>
#include <optional>

namespace tarno::core::cloud {

struct Schedule {
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;
  using Duration = Clock::duration;

  // Set after a failed run: the earliest time of the next one.
  std::optional<Time> next;
  Duration backoff{};
  std::optional<Time> last_success;
  std::optional<Time> foreground_request;
  std::optional<Time> background_since;
  std::optional<Time> wake_deadline;
  Time first_run{};
  Duration period = std::chrono::seconds(3600);

  // A schedule made at `now`: first run 2 to 6 s later, a period of 3540
  // to 3600 s, the GUI counted as in the background until it reports.
  static Schedule starting(Time now);

  // When the next run is due.
  Time due() const;
  // Records a run's outcome: a failure starts or doubles the back-off.
  void finish(Time now, bool success);
  // Asks for a run 250 ms from now; false when one is already asked for.
  bool wake(Time now);
  // A run starts: the wake and the foreground request are used up.
  void started();
  // Records the GUI's state; true when the loop should look again.
  bool activity(Time now, bool foreground, bool recovered);
};

}  // namespace tarno::core::cloud
