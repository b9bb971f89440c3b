#include "tarno/core/monitor/rates.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "tarno/platform/host.hpp"

namespace tarno::core::monitor {

namespace {

struct Interval {
  bool restarted = false;
  double seconds = 0;
  bool usable() const { return !restarted && seconds > 0; }
};

Interval interval_of(const Sample& previous, const Sample& current, double fallback) {
  Interval out{false, fallback};
  if (previous.uptime_seconds && current.uptime_seconds) {
    if (*current.uptime_seconds > *previous.uptime_seconds)
      out.seconds = *current.uptime_seconds - *previous.uptime_seconds;
    else if (*current.uptime_seconds < *previous.uptime_seconds)
      out.restarted = true;
  }
  return out;
}

std::optional<double> per_second(std::uint64_t previous, std::uint64_t current, double seconds) {
  if (current < previous) return std::nullopt;
  return static_cast<double>(current - previous) / seconds;
}

// The share of dT that the counter advanced by, when it advanced by 0 to dT.
std::optional<double> share(const std::optional<double>& previous, const std::optional<double>& current, double dt) {
  if (!previous || !current) return std::nullopt;
  const double d = *current - *previous;
  if (!(d >= 0 && d <= dt)) return std::nullopt;
  return d * 100 / dt;
}

}  // namespace

Rates rates(const Sample& previous, const Sample& current, double fallback) {
  Rates out;
  out.cpu_percent = current.cpu_percent;
  out.cpu_user_percent = current.cpu_user_percent;
  out.cpu_system_percent = current.cpu_system_percent;
  const Interval interval = interval_of(previous, current, fallback);
  if (interval.usable()) {
    if (previous.cpu && current.cpu) {
      const double dt = current.cpu->total - previous.cpu->total;
      const double di = current.cpu->idle - previous.cpu->idle;
      if (dt > 0 && di >= 0 && di <= dt) {
        out.cpu_percent = std::clamp((dt - di) * 100 / dt, 0.0, 100.0);
        out.cpu_user_percent = share(previous.cpu_user, current.cpu_user, dt);
        out.cpu_system_percent = share(previous.cpu_system, current.cpu_system, dt);
      }
    }
    for (const auto& network : current.networks) {
      NetworkRate rate{network.name, std::nullopt, std::nullopt};
      auto match = std::find_if(previous.networks.begin(), previous.networks.end(),
                                [&](const Network& n) { return n.name == network.name; });
      if (match != previous.networks.end()) {
        rate.rx_per_second = per_second(match->rx_bytes, network.rx_bytes, interval.seconds);
        rate.tx_per_second = per_second(match->tx_bytes, network.tx_bytes, interval.seconds);
      }
      out.networks.push_back(std::move(rate));
    }
  }
  for (const auto& device : current.disk_io) {
    DiskRate rate{device.name, std::nullopt, std::nullopt};
    if (interval.usable()) {
      auto match = std::find_if(previous.disk_io.begin(), previous.disk_io.end(),
                                [&](const DiskCounter& d) { return d.name == device.name; });
      if (match != previous.disk_io.end()) {
        rate.read_per_second = per_second(match->read_bytes, device.read_bytes, interval.seconds);
        rate.write_per_second = per_second(match->write_bytes, device.write_bytes, interval.seconds);
      }
    }
    out.disk_io.push_back(std::move(rate));
  }
  return out;
}

void process_rates(const Sample& previous, Sample& current, double fallback) {
  const Interval interval = interval_of(previous, current, fallback);
  if (!interval.usable()) return;
  std::map<std::pair<std::uint32_t, std::string_view>, const Process*> index;
  for (const auto& p : previous.processes) index[{p.pid, p.start}] = &p;
  for (auto& p : current.processes) {
    p.cpu_percent.reset();
    if (p.start.empty()) continue;
    auto it = index.find({p.pid, p.start});
    if (it == index.end() || !p.cpu_seconds || !it->second->cpu_seconds) continue;
    const double v = (*p.cpu_seconds - *it->second->cpu_seconds) * 100 / interval.seconds;
    if (std::isfinite(v) && v >= 0) p.cpu_percent = v;
  }
  std::stable_sort(current.processes.begin(), current.processes.end(), [](const Process& a, const Process& b) {
    const double ca = a.cpu_percent.value_or(0), cb = b.cpu_percent.value_or(0);
    if (ca != cb) return ca > cb;
    if (a.rss.has_value() != b.rss.has_value()) return a.rss.has_value();
    return a.rss && *a.rss > *b.rss;
  });
}

std::optional<LocalTicks> local_cpu_ticks() {
  auto ticks = platform::cpu_ticks();
  if (!ticks) return std::nullopt;
  return LocalTicks{ticks->user, ticks->system, ticks->idle, ticks->nice};
}

void apply_local_cpu(Sample& sample, const LocalTicks& ticks) {
  const double user = static_cast<double>(ticks.user), system = static_cast<double>(ticks.system);
  const double idle = static_cast<double>(ticks.idle), nice = static_cast<double>(ticks.nice);
  sample.cpu = CpuCounter{((user + system) + idle) + nice, idle};
  sample.cpu_user = user + nice;
  sample.cpu_system = system;
}

}  // namespace tarno::core::monitor
