#pragma once
// A path timed as a run of rounds inside each benchmark iteration, so that a
// closing line can set the median round of ours beside the peer's: the
// median shrugs off the odd stall of a loaded machine that a mean would not.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace tarno::bench {

// The upper median (0 for none).
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// What an iteration's manual time is: all its rounds, or its median round.
enum class IterationTime { total, median };

// Runs `once` `rounds` times per iteration (passing the round's index when it
// takes one); `between` runs after each round, outside the timing. Leaves the
// median round of the last iteration in `median_out` and in the counter
// median_ms. Answers false as soon as a round fails, before any skip, so that
// the caller can say why.
template <class Once, class Between = std::nullptr_t>
bool time_rounds(benchmark::State& state, int rounds, double& median_out, Once&& once, Between&& between = nullptr,
                 IterationTime time = IterationTime::total) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  for (auto _ : state) {
    times.clear();
    double total = 0;
    for (int i = 0; i < rounds; ++i) {
      const auto began = Clock::now();
      bool ok = false;
      if constexpr (std::is_invocable_v<Once&, int>)
        ok = once(i);
      else
        ok = once();
      if (!ok) return false;
      times.push_back(std::chrono::duration<double>(Clock::now() - began).count());
      total += times.back();
      if constexpr (!std::is_same_v<std::decay_t<Between>, std::nullptr_t>) between();
    }
    median_out = median(times);
    state.SetIterationTime(time == IterationTime::total ? total : median_out);
  }
  state.counters["median_ms"] = median_out * 1e3;
  return true;
}

}  // namespace tarno::bench
