#pragma once
// The attempt schedule of the sync loop and what the GUI's foreground
// state does to it.
#include <chrono>
#include <optional>

namespace tarno::core::cloud {

struct Schedule {
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  std::optional<Time> next;
  Clock::duration backoff{};
  std::optional<Time> last_success;
  std::optional<Time> foreground_request;
  std::optional<Time> background_since;
  std::optional<Time> wake_deadline;

  // Records the GUI's state; true when the loop should look again.
  bool activity(Time now, bool foreground, bool recovered);
};

}  // namespace tarno::core::cloud
