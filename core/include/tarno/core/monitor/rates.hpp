#pragma once
// Rates from two successive samples of one host, and the local machine's
// own CPU counters. Pure computations that never fail: every unusable
// input (no previous sample, a restarted host, counters that went
// backwards, an interval that is not positive) ends in an absent value.
//
// The interval is the difference of the samples' uptimes when the current
// one is greater; otherwise `fallback`, the seconds the caller measured
// between the two requests. A current uptime below the previous one means
// the host restarted, and nothing is computed then. No counter is
// corrected for wrap-around.
#include <cstdint>
#include <optional>

#include "tarno/core/monitor/sample.hpp"

namespace tarno::core::monitor {

Rates rates(const Sample& previous, const Sample& current, double fallback);

// Sets each current process's cpu_percent (100 per fully used core) from
// the previous process list matched by (pid, start), then orders the list
// by that share, then by resident memory; leaves the sample unchanged when
// no interval can be used.
void process_rates(const Sample& previous, Sample& current, double fallback);

// The local machine's cumulative CPU counters in clock ticks; kept at 64
// bits, so that a busy many-core host never wraps them.
struct LocalTicks {
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t nice = 0;
};

// Asks the kernel; absent when it cannot be read. Blocking, but short (one
// read of /proc/stat).
std::optional<LocalTicks> local_cpu_ticks();

// Overwrites cpu, cpu_user and cpu_system of the sample with the counters.
void apply_local_cpu(Sample& sample, const LocalTicks& ticks);

}  // namespace tarno::core::monitor
